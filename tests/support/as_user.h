#pragma once
// Running a piece of the program's code as an ordinary user, for the cases where permissions
// matter: root passes every permission check, the program's users do not.
//
// Where the tests run as root, two accounts are made once for the whole machine when missing:
// "qmtest" (the program's user) and "qmpeer" (a collaborator), both in the group "qmshare".
// Where the tests already run as an ordinary user, that user serves as "qmtest" and no second
// account exists (tests that need one skip).
//
// run_as forks: the work runs in a child with the user's ids and only the calling thread, so it
// must not wait on anything another thread of the test holds. Folders the child must reach have
// to be open to it (TempDir makes 0700 folders: open them with open_to_everyone).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace qm::test {

struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;  // the user's own group
    std::string name;
};

struct TestAccounts {
    TestUser user;  // the program's user
    std::optional<TestUser> peer;  // a collaborator; none when the tests cannot make accounts
    std::optional<gid_t> shared_group;  // "qmshare", holding both; none likewise
};

// The accounts, or the reason they cannot be had here (for GTEST_SKIP).
std::optional<TestAccounts> test_accounts(std::string* why_not = nullptr);

// Runs the work as the user (groups: the user's own and, where it exists, "qmshare") in a forked
// child and returns the text it returned. A child that crashes or throws gives "child failed: ...".
std::string run_as(const TestUser& user, const std::function<std::string()>& work);

// Whether the test process itself runs as root.
bool running_as_root();

// Gives every user read and search access to the folder and its parents up to "/" (chmod o+rx),
// so that a child run as another user can reach it.
void open_to_everyone(const std::filesystem::path& folder);

}  // namespace qm::test
