// A page's call arguments read by key. The input is the arguments' JSON text (or, with the first
// byte odd, a bytes payload) and the key to read. Every reader answers a value or the complete
// rejection text naming key and command, whatever the page sent.
#include "fuzz_support.h"

#include "core/command_args.h"
#include "core/strict_json.h"

namespace {

constexpr std::string_view command = "desktop_fuzz";

template <class T> void check_result(const qm::ArgResult<T>& result, std::string_view key)
{
    if (result)
        return;
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    QM_FUZZ_CHECK(result.error().starts_with(prefix));
    QM_FUZZ_CHECK(result.error().size() > prefix.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qm::fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();
    const std::string_view key = input.part('\n');
    const std::string_view text = input.rest();

    qm::CallArguments arguments;
    if (mode & 1) {
        arguments = qm::Bytes(text.begin(), text.end());
    } else {
        auto value = qm::json::read_json(text);
        if (!value)
            return 0;
        arguments = std::move(*value);
    }
    const qm::ArgSource source{command, arguments};

    check_result(qm::read_text(source, key), key);
    check_result(qm::read_optional_text(source, key), key);
    check_result(qm::read_flag(source, key), key);
    check_result(qm::read_number(source, key), key);
    check_result(qm::read_value(source, key), key);
    check_result(qm::read_text_list(source, key), key);

    auto bytes = qm::read_byte_list(source, key);
    check_result(bytes, key);
    if (bytes) {
        const auto& list = std::get<qm::Json>(arguments).at(std::string(key));
        QM_FUZZ_CHECK(list.is_array() && list.size() == bytes->size());
        for (std::size_t i = 0; i < bytes->size(); ++i)
            QM_FUZZ_CHECK(list[i] == (*bytes)[i]);
    }
    return 0;
}
