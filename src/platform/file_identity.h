#pragma once
// What makes a file the same file for everyone apart from its bytes: its owner, group,
// permission bits and extended attributes (POSIX ACLs are among them), and where it sits (a file
// mounted over a name is not the name's own file). Private to the platform's folder handle, which
// replaces a file by a new one only when the new one can be made the same.
//
// Plain functions on open descriptors; safe on any thread.
#include <sys/stat.h>

namespace qm::platform {

// Gives the new file the old file's owner, group, permission bits and extended attributes, and
// removes any attribute the old file lacks (an ACL the new file took from its folder). False when
// one of them cannot be given as it was (an ordinary user cannot give a file away, nor to a group
// the user is not in): the new file would then differ for someone.
[[nodiscard]] bool give_identity(int new_file, int old_file, const struct stat& old);

// Whether the open file is the root of a mount: a file mounted over a name, which only a write
// into it reaches (a rename over it fails).
[[nodiscard]] bool is_mount_point(int file, int folder);

}  // namespace qm::platform
