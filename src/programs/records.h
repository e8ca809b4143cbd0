#pragma once
// The records of the local programs and the program list file "programs.json": the stored
// `Program`, the `Draft` of a program not stored yet, what pages see (`ProgramView`,
// `FoundProgram`), the subsystem's two folders, and reading and writing the list.
//
// Threads: pure functions and file routines without locks of their own; callers hold the list
// lock of `Programs` around every read and read-change-write of the file.
//
// Setting values (`env`) are secrets: they are written only to "programs.json" (user-only
// permissions, in a user-only folder) and never into a view, a log line or an error text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace qm::programs {

// Settings by name, in byte order of the names, one value per name.
using Settings = std::map<std::string, std::string>;

struct Program {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    Settings env;
    std::optional<std::vector<Json>> tools;  // ToolEntry objects; nullopt: none recorded
    std::optional<std::string> error;  // the last start or listing failure's code
};

struct Draft {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    Settings env;
};

// An entry of another application's configuration that can be brought in.
struct FoundProgram {
    std::string from;  // "Claude" or "Cursor"
    Draft draft;  // normalised by check_draft; carries the setting values, never sent
};

// The file name of the list, in the data folder.
inline constexpr const char* programs_file_name = "programs.json";

// ---- reading ------------------------------------------------------------------------------

// A stored program from its JSON form (an object by key, or an array of field values), or the
// description of why it does not fit.
[[nodiscard]] std::expected<Program, std::string> parse_program(const Json& value);
// The whole file's value (`Saved`): its list of programs.
[[nodiscard]] std::expected<std::vector<Program>, std::string> parse_saved(const Json& value);
// The `draft` argument of a page: an object by key or an array [name, command, args?, env?].
// The description of a mismatch names the expected thing as "struct Draft".
[[nodiscard]] std::expected<Draft, std::string> parse_draft(const Json& value);

// ---- writing ------------------------------------------------------------------------------

Json program_json(const Program& program);  // the stored form, fields in order
Json saved_json(const std::vector<Program>& programs);
// {"id","name","command","args","env": setting names only,"tools","error"}
Json make_program_view(const Program& program);
// {"from","name","command","args","env": setting names only}
Json found_program_json(const FoundProgram& found);
Json setting_names(const Settings& env);

// ---- the folders and the file ---------------------------------------------------------------

struct ProgramDirs {
    std::filesystem::path data;  // holds "programs.json"
    std::filesystem::path home;  // programs are started here
};
// The application's data folder and the user's profile folder, or the failure text of the first
// that cannot be had ("unknown path").
[[nodiscard]] std::expected<ProgramDirs, std::string> resolve_program_dirs();

struct LoadedList {
    std::vector<Program> programs;
    // The file exists but could not be read as a list: saving over it would lose the user's
    // entries, so a writer keeps a copy first (keep_unreadable_copy).
    bool unreadable = false;
};
// Reads "programs.json" in the folder. Never fails: any failure gives an empty list.
LoadedList load_program_list(const std::filesystem::path& folder);
std::vector<Program> load_programs(const std::filesystem::path& folder);

// Writes the list pretty to "programs.json.tmp" (user-only) and moves it onto "programs.json";
// creates the folder (user-only) when missing. The failure's text on any failing step.
[[nodiscard]] std::expected<void, std::string> save_programs(const std::filesystem::path& folder,
                                                             const std::vector<Program>& programs);

// Copies an unreadable "programs.json" beside it as "programs.json.unreadable-<seconds>" (a
// fresh name, user-only) so that the next save does not lose it. Returns the copy's path, or
// nothing when no copy could be made.
std::optional<std::filesystem::path> keep_unreadable_copy(const std::filesystem::path& folder);

}  // namespace qm::programs
