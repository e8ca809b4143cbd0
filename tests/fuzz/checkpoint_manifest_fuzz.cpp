// A checkpoint manifest as the program finds it in its data folder, where anyone who can write
// there may have changed it. A manifest that reads holds only what the program writes (no path
// that could lead out of the picked folder or the session's folder, no revision that could read
// as an option), and its written form reads back as the same record.
#include "fuzz_support.h"

#include <algorithm>

#include "code/check/manifest.h"
#include "code/git.h"

namespace {

bool is_relative_without_dot_names(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    for (std::string_view name : {"", ".", ".."}) {
        if (path == name || path.starts_with(std::string(name) + "/") || path.ends_with("/" + std::string(name))
            || path.find("/" + std::string(name) + "/") != std::string_view::npos)
            return false;
    }
    return true;
}

bool is_decimal(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto checkpoint = qm::code::read_manifest(text);
    if (!checkpoint)
        return 0;

    QM_FUZZ_CHECK(!checkpoint->base || qm::code::is_object_id(checkpoint->base));
    QM_FUZZ_CHECK(!checkpoint->index || qm::code::is_object_id(checkpoint->index));
    for (const std::string& path : checkpoint->untracked)
        QM_FUZZ_CHECK(is_relative_without_dot_names(path));
    for (const auto& [path, copy] : checkpoint->files) {
        QM_FUZZ_CHECK(is_relative_without_dot_names(path));
        QM_FUZZ_CHECK(!copy.copy || is_decimal(*copy.copy));
    }

    const std::string written = qm::code::write_manifest(*checkpoint);
    QM_FUZZ_CHECK(qm::code::read_manifest(written) == checkpoint);
    return 0;
}
