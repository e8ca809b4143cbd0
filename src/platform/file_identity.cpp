/*
 * Makes a replacement file match the old one in owner, group, permission bits and extended
 * attributes, and tells whether a descriptor is the root of a mount. give_identity changes the
 * owner first, then copies attributes through give_attributes, then sets the mode. Last it reads
 * the result back, so a change the kernel made silently still counts as failure. The attribute
 * helpers retry when the list or a value grew between the size query and the read.
 */
#include "platform/file_identity.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// The file's extended attribute names; none on file systems without them.
std::optional<std::vector<std::string>> attribute_names(int file)
{
    std::string list;
    for (;;) {
        const ssize_t size = ::flistxattr(file, nullptr, 0);
        // Any error other than ENOTSUP gives no list at all, which makes give_attributes fail.
        if (size < 0)
            return errno == ENOTSUP ? std::optional(std::vector<std::string>()) : std::nullopt;
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::flistxattr(file, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE)  // ERANGE: an attribute was added since the size was asked
            return std::nullopt;
    }
    std::vector<std::string> names;
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = list.find('\0', start);
        names.push_back(list.substr(start, end - start));
        // When no null follows, the rest of the list is the last name and the loop ends.
        start = end == std::string::npos ? list.size() : end + 1;
    }
    return names;
}

std::optional<std::string> attribute_value(int file, const std::string& name)
{
    std::string value;
    for (;;) {
        // Any failure other than a value that grew between the two calls gives no value.
        const ssize_t size = ::fgetxattr(file, name.c_str(), nullptr, 0);
        if (size < 0)
            return std::nullopt;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(file, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE)
            return std::nullopt;
    }
}

bool give_attributes(int new_file, int old_file)
{
    auto wanted = attribute_names(old_file);
    auto present = attribute_names(new_file);
    if (!wanted || !present)
        return false;
    // Extra attributes are removed before copying, so one that only the new file has does not
    // remain.
    for (const std::string& name : *present) {
        if (std::find(wanted->begin(), wanted->end(), name) == wanted->end()
            && ::fremovexattr(new_file, name.c_str()) != 0)
            return false;
    }
    for (const std::string& name : *wanted) {
        auto value = attribute_value(old_file, name);
        // Flag 0 creates or replaces, so a value already on the new file is overwritten.
        if (!value || ::fsetxattr(new_file, name.c_str(), value->data(), value->size(), 0) != 0)
            return false;
    }
    return true;
}

}  // namespace

bool give_identity(int new_file, int old_file, const struct stat& old)
{
    struct stat now {};
    if (::fstat(new_file, &now) != 0)
        return false;
    // The owner first: a change of owner clears set-id bits and file capabilities, which the
    // steps after it then give.
    if (now.st_uid != old.st_uid) {
        if (::fchown(new_file, old.st_uid, old.st_gid) != 0)
            return false;
    } else if (now.st_gid != old.st_gid && ::fchown(new_file, static_cast<uid_t>(-1), old.st_gid) != 0) {
        return false;
    }
    if (!give_attributes(new_file, old_file))
        return false;
    // After the ACL, whose mask entry the group bits then set as they were.
    if (::fchmod(new_file, old.st_mode & 07777) != 0)
        return false;
    // The kernel drops a set-group-id bit that the caller's groups do not allow without an error.
    if (::fstat(new_file, &now) != 0)
        return false;
    // The comparison includes the set-id and sticky bits, so a silently dropped set-group-id bit
    // makes the result false.
    return now.st_uid == old.st_uid && now.st_gid == old.st_gid && (now.st_mode & 07777) == (old.st_mode & 07777);
}

bool is_mount_point(int file, int folder)
{
    struct statx info {};
    // AT_EMPTY_PATH with an empty name makes statx describe the descriptor itself; any failed
    // statx reports false.
    if (::statx(file, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &info) != 0)
        return false;
    // The kernel's mount-root attribute decides whenever the kernel reports it. Otherwise the
    // mount ids of file and folder are compared, and failing those, the device numbers.
    if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    struct statx parent {};
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &parent) != 0)
        return false;
    if ((info.stx_mask & parent.stx_mask & STATX_MNT_ID) != 0)
        return info.stx_mnt_id != parent.stx_mnt_id;
    return info.stx_dev_major != parent.stx_dev_major || info.stx_dev_minor != parent.stx_dev_minor;
}

}  // namespace qm::platform
