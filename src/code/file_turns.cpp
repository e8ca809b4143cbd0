#include "code/file_turns.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace qm::code {

namespace {

// The files whose turn a thread holds. The mutex guards only the set; a turn is held without it.
struct Turns {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> held;
};

Turns& turns()
{
    static Turns instance;
    return instance;
}

}  // namespace

FileTurn::FileTurn(const std::filesystem::path& file) : m_key(file.lexically_normal().string())
{
    Turns& all = turns();
    std::unique_lock lock(all.mutex);
    all.released.wait(lock, [&] { return !all.held.contains(m_key); });
    all.held.insert(m_key);
}

FileTurn::~FileTurn()
{
    Turns& all = turns();
    {
        const std::lock_guard lock(all.mutex);
        all.held.erase(m_key);
    }
    all.released.notify_all();
}

}  // namespace qm::code
