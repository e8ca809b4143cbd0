// The picked-folders file as the program finds it on disk. Any text gives a list (empty when it
// is not a valid record) whose ids all have the folder id form, and the list written in the
// file's own form and loaded again is the same list.
#include "fuzz_support.h"

#include "code/calls.h"
#include "code/folders.h"

namespace {

bool same_folders(const std::vector<qm::code::Folder>& a, const std::vector<qm::code::Folder>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].path != b[i].path)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path& folder = qm::fuzz::scratch_folder();
    const std::filesystem::path file = folder / qm::code::folders_file_name;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qm::fuzz::write_input_file(file, text);
    const std::vector<qm::code::Folder> loaded = qm::code::load_folders(folder);
    for (const qm::code::Folder& entry : loaded)
        QM_FUZZ_CHECK(qm::code::check_folder_id(entry.id));

    // Written plainly: the saving itself, with its rename and syncs, is no parser and only slows
    // the run.
    const std::string written = qm::code::folders_text(loaded);
    if (text == written)
        QM_FUZZ_CHECK(!loaded.empty() || written.find("\"folders\": []") != std::string::npos);
    qm::fuzz::write_input_file(file, written);
    QM_FUZZ_CHECK(same_folders(qm::code::load_folders(folder), loaded));
    return 0;
}
