// The tab list file as the program finds it in the browser's profile folder. Any text gives a
// set of entries, each a well-formed session id with a target id of 1 to 64 hexadecimal digits;
// the entries written as the program writes them read back the same.
#include "fuzz_support.h"

#include <algorithm>
#include <cctype>

#include "browser/tabs.h"
#include "core/strict_json.h"

namespace {

bool is_target_id(const std::string& text)
{
    return !text.empty() && text.size() <= 64
        && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path& folder = qm::fuzz::scratch_folder();
    const std::filesystem::path file = folder / qm::browser::tab_file_name;
    qm::fuzz::write_input_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
    const qm::browser::TabEntries entries = qm::browser::load_tab_entries(folder);
    for (const auto& [session, target] : entries) {
        QM_FUZZ_CHECK(qm::browser::is_session_id(session));
        QM_FUZZ_CHECK(is_target_id(target));
    }
    qm::Json object = qm::Json::object();
    for (const auto& [session, target] : entries)
        object[session] = target;
    qm::fuzz::write_input_file(file, qm::json::write_compact(object));
    QM_FUZZ_CHECK(qm::browser::load_tab_entries(folder) == entries);
    return 0;
}
