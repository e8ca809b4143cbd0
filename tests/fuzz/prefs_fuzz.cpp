// The preferences file as the program finds it on disk. Any text gives a record (defaults when
// it is not a valid one), and the record written and loaded again is the same record.
#include "fuzz_support.h"

#include "prefs/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path& folder = qm::fuzz::scratch_folder();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qm::fuzz::write_input_file(folder / qm::prefs::prefs_file_name, text);
    const qm::prefs::Prefs loaded = qm::prefs::load_prefs(folder);

    // The file's own form of a record reads as that record.
    for (bool shortcut : {false, true})
        for (bool started : {false, true})
            for (bool screen : {false, true}) {
                const qm::prefs::Prefs record{shortcut, started, screen};
                if (text == qm::prefs::prefs_text(record))
                    QM_FUZZ_CHECK(loaded == record);
            }

    // The record's written form reads back as the record (written plainly: the saving itself, with
    // its rename and flush, is no parser and only slows the run).
    qm::fuzz::write_input_file(folder / qm::prefs::prefs_file_name, qm::prefs::prefs_text(loaded));
    QM_FUZZ_CHECK(qm::prefs::load_prefs(folder) == loaded);
    return 0;
}
