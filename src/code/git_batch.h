#pragma once
// Reading many files' old contents at one revision through one "git cat-file --batch", started
// the one way git is started (code/git.h).
//
// Threads: any thread; blocks the caller until git ends. A helper thread feeds git's input.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::code {

// The old contents at base of the given paths, through git's batch reader. Paths that could not
// be fetched are missing from the map; a content above the text file limit is binary (none).
std::map<std::string, std::optional<std::string>> fetch_old_contents(const std::filesystem::path& folder,
                                                                     const std::string& base,
                                                                     const std::vector<std::string>& wanted);

// One line "<base>:<path>\n" for each index, in the given order.
std::string cat_file_requests(std::string_view base, const std::vector<std::string>& paths,
                              const std::vector<std::size_t>& indices);

}  // namespace qm::code
