/*
 * Hands out random temporary names and removes leftover ones. A process-wide registry under one
 * mutex holds the names reserved by live TemporaryName objects and the folders, by device and
 * inode, already swept. A TemporaryName reserves its name when built, drawing again until it is
 * unique, and releases it when destroyed. remove_leftover_temporaries sweeps each folder once per
 * process and skips reserved names, so a write in flight in this process keeps its file.
 */
#include "platform/own_temporaries.h"

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folder_handle.h"

namespace qm::platform {

namespace {

constexpr std::string_view temporary_prefix = ".qm-";
constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::size_t temporary_digits = 16;

// The names of this process's writes in flight, and the folders already cleared of leftovers.
struct Registry {
    std::mutex mutex;
    std::set<std::string> in_flight;
    // Device and inode identify a folder whatever path or handle reached it, so one folder opened
    // twice is swept once.
    std::set<std::pair<dev_t, ino_t>> cleared_folders;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

// ".qm-<16 hex digits>.tmp": short, so that it fits beside a name of the longest length.
std::string random_temporary_name()
{
    std::array<unsigned char, temporary_digits / 2> random{};
    // Without enough random bytes, the process id in the high 32 bits is xored with a counter; pid
    // 1234 and counter 5 give bytes 05 00 00 00 d2 04 00 00, the name ".qm-05000000d2040000.tmp".
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        static std::atomic<unsigned> counter{0};
        const unsigned long long mix = (static_cast<unsigned long long>(::getpid()) << 32) ^ counter++;
        for (std::size_t i = 0; i < random.size(); ++i)
            random[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    std::string name(temporary_prefix);
    static constexpr char digits[] = "0123456789abcdef";
    // Two lowercase digits per byte, high half first: 8 bytes make the 16 digits
    // is_own_temporary_name wants.
    for (unsigned char b : random) {
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    return name.append(temporary_suffix);
}

bool in_flight(const std::string& name)
{
    Registry& all = registry();
    const std::lock_guard lock(all.mutex);
    return all.in_flight.contains(name);
}

}  // namespace

bool is_own_temporary_name(std::string_view name)
{
    if (name.size() != temporary_prefix.size() + temporary_digits + temporary_suffix.size())
        return false;
    if (!name.starts_with(temporary_prefix) || !name.ends_with(temporary_suffix))
        return false;
    const std::string_view digits = name.substr(temporary_prefix.size(), temporary_digits);
    // Uppercase digits do not match.
    return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TemporaryName::TemporaryName()
{
    Registry& all = registry();
    const std::lock_guard lock(all.mutex);
    // A name already reserved is drawn again, so no two live objects hold the same text.
    do
        m_text = random_temporary_name();
    while (!all.in_flight.insert(m_text).second);
}

// The moved-from object holds empty text, which its destructor skips, so a name is released once.
TemporaryName::TemporaryName(TemporaryName&& other) noexcept : m_text(std::exchange(other.m_text, std::string())) {}

TemporaryName::~TemporaryName()
{
    if (m_text.empty())
        return;
    Registry& all = registry();
    const std::lock_guard lock(all.mutex);
    all.in_flight.erase(m_text);
}

void remove_leftover_temporaries(int folder)
{
    struct stat info {};
    if (::fstat(folder, &info) != 0)
        return;
    {
        Registry& all = registry();
        const std::lock_guard lock(all.mutex);
        // The folder is marked before it is read, so a sweep that fails below still counts as
        // done.
        if (!all.cleared_folders.insert({info.st_dev, info.st_ino}).second)
            return;
    }
    // A new descriptor is opened because fdopendir takes it over and closedir closes it; the
    // caller's handle stays open.
    const int reading = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (reading < 0)
        return;
    DIR* entries = ::fdopendir(reading);
    if (entries == nullptr) {
        ::close(reading);
        return;
    }
    // Names are gathered first and removed after closedir, so no unlink happens while the listing
    // is read.
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(entries)) {
        if (is_own_temporary_name(entry->d_name))
            leftovers.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    // A name not in flight now is never made again (names are random and marked before their
    // file is made), so checking and removing need not happen under one lock.
    for (const std::string& name : leftovers) {
        struct stat leftover {};
        // The entry itself is examined without following a link; only regular files are removed,
        // and anything else with such a name stays.
        if (in_flight(name) || ::fstatat(folder, name.c_str(), &leftover, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(leftover.st_mode))
            continue;
        (void)::unlinkat(folder, name.c_str(), 0);
    }
}

}  // namespace qm::platform
