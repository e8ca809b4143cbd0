#pragma once
// The temporary names replace_file_at gives files while it writes them, and the removal of those
// that a killed run left behind. Private to the platform's folder handle.
//
// A name is marked as in flight in this process from before its file is made until after it is
// renamed or removed, so that the removal of leftovers never takes a running write's file.
// Safe on any thread.
#include <string>

namespace qm::platform {

// A fresh temporary name (is_own_temporary_name holds for it), in flight while the object lives.
class TemporaryName {
public:
    TemporaryName();
    TemporaryName(TemporaryName&& other) noexcept;
    TemporaryName& operator=(TemporaryName&&) = delete;
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName();

    const std::string& text() const { return m_text; }

private:
    std::string m_text;  // empty once moved from
};

// Removes from the folder the regular files with a temporary name that no write of this process
// has in flight: what an earlier run left when it was killed between naming its file and the
// rename. Each folder (device and inode) is looked at once per run; a folder that cannot be read
// is passed over.
void remove_leftover_temporaries(int folder);

}  // namespace qm::platform
