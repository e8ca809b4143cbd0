#pragma once
// Import sources: the program lists that two other desktop applications keep in JSON files of
// their own, read (never written) so the user can bring their entries in. Pure reading; safe on
// any thread; takes no lock.
//
// On this platform the "roaming application data" folder is $XDG_CONFIG_HOME (~/.config) and
// the profile folder is $HOME.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "programs/records.h"

namespace qm::programs {

inline constexpr std::uintmax_t max_import_file_bytes = 1048576;

struct ImportSource {
    std::string label;
    std::filesystem::path file;
};

// "Claude" (<roaming>/Claude/claude_desktop_config.json), then "Cursor" (<home>/.cursor/mcp.json);
// a source whose base folder is unknown is left out.
std::vector<ImportSource> import_sources();

// The entries of both sources, Claude's first, each in file order.
std::vector<FoundProgram> find_import_sources();
// The entries under "mcpServers" of one file; any failure gives none.
std::vector<FoundProgram> read_import_file(const std::filesystem::path& file, std::string_view label);
// One entry, or nothing when it is unusable (no text command, or refused by check_draft).
std::optional<FoundProgram> read_import_entry(std::string_view label, std::string_view key, const Json& value);

// The drafts of the entries from `label` whose name is among `names`, in found order, each once.
std::vector<Draft> pick_import_drafts(const std::vector<FoundProgram>& found, std::string_view label,
                                      const std::vector<std::string>& names);
// The entries whose command and arguments no stored program has.
std::vector<FoundProgram> drop_known_found(std::vector<FoundProgram> found, const std::vector<Program>& stored);

}  // namespace qm::programs
