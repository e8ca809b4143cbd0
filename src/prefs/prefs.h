#pragma once
// The user's three choices kept across runs in "prefs.json" of the configuration folder.
// Safe on any thread. Every change goes through one process-wide lock (update_prefs) so that two
// writers, say the shortcut command on the main thread and the screen-sharing consent on a
// worker, never lose each other's change; the file is replaced by a rename, so a crash mid-write
// leaves the old file whole.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qm::prefs {

struct Prefs {
    bool shortcut = true;  // register Alt+Space at start-up
    bool started = false;  // the program has run before (while false, start-up turns start at login on)
    bool screen = false;  // the user consented to screen sharing

    friend bool operator==(const Prefs&, const Prefs&) = default;
};

inline constexpr std::string_view prefs_file_name = "prefs.json";

// Reads "prefs.json" of the folder. A missing, unreadable or invalid file gives all defaults
// (one bad key discards the whole file). Never fails, logs nothing.
Prefs load_prefs(const std::filesystem::path& folder);

// Creates the folder when missing and writes the record as compact JSON to "prefs.json.tmp",
// then renames it over "prefs.json". Returns the file system's failure as text.
[[nodiscard]] std::expected<void, std::string> save_prefs(const std::filesystem::path& folder, const Prefs& prefs);

// One load, change and save under the preferences lock. `prefs` is the record as changed, which
// holds for this run even when `saved` reports a failure.
struct PrefsChange {
    Prefs prefs;
    std::expected<void, std::string> saved;
};
PrefsChange update_prefs(const std::filesystem::path& folder, const std::function<void(Prefs&)>& change);

// The file's text for a record: {"shortcut":true,"started":false,"screen":false}.
std::string prefs_text(const Prefs& prefs);

}  // namespace qm::prefs
