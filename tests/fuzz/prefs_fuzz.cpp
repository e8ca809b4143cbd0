// The preferences file as the program finds it on disk. Any text gives a record (defaults when
// it is not a valid one), and the record saved and loaded again is the same record.
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "prefs/prefs.h"

namespace {

namespace fs = std::filesystem;

// One private folder for the whole run, removed when the process ends normally.
const fs::path& work_folder()
{
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "qm-fuzz-prefs-XXXXXX").string();
        QM_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(work_folder(), ignored);
        });
        return fs::path(pattern);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& folder = work_folder();
    {
        std::ofstream out(folder / qm::prefs::prefs_file_name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        QM_FUZZ_CHECK(out.good());
    }
    const qm::prefs::Prefs loaded = qm::prefs::load_prefs(folder);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The file's own form of a record reads as that record.
    for (bool shortcut : {false, true})
        for (bool started : {false, true})
            for (bool screen : {false, true}) {
                const qm::prefs::Prefs record{shortcut, started, screen};
                if (text == qm::prefs::prefs_text(record))
                    QM_FUZZ_CHECK(loaded == record);
            }

    QM_FUZZ_CHECK(qm::prefs::save_prefs(folder, loaded).has_value());
    QM_FUZZ_CHECK(qm::prefs::load_prefs(folder) == loaded);
    return 0;
}
