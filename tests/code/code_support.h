#pragma once
// Helpers of the coding tools' tests: signing calls with the test server key, git in temporary
// folders, and a picked folder in a temporary home.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/strict_json.h"

namespace qm::code::test_support {

struct SignedCall {
    std::string payload;
    std::string sig;
};

// Signs the JSON text with the test server's private key (tests/keys/server-test.pem).
SignedCall sign_json(std::string_view json);
// A call {"id", "exp" (now + 60 s), "session", "folder", "tool", "args"} signed.
SignedCall sign_call(std::string_view id, std::string_view session, std::string_view folder, std::string_view tool,
                     const Json& args = Json::object());

// Runs git with the arguments in the folder (identity set); fails the test when git fails.
// Returns its standard output.
std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args);
// A repository with one commit holding the files.
void make_repo(const std::filesystem::path& folder, const std::vector<std::pair<std::string, std::string>>& files);

// The entries of a folder tree with their bytes (links by their target, folders as "/").
std::map<std::string, std::string> tree_of(const std::filesystem::path& folder);

}  // namespace qm::code::test_support
