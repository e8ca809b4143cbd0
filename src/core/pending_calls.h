#pragma once
// Calls waiting for their replies, by id: a protocol link's sender enters a call before it writes
// the request and waits on the call's slot with its deadline; the link's reader takes the entry
// out of the table before it hands the reply over, so a reply is delivered once. When the link
// ends, `close` drops every waiting call and refuses new ones, so no call can wait for a reply
// that will never be routed. Thread-safe.
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/one_shot.h"

namespace qm {

template <class Id, class Reply> class PendingCalls {
public:
    using Slot = std::shared_ptr<OneShot<Reply>>;

    // Enters a call; nothing when the table is closed (the link has ended).
    Slot enter(const Id& id)
    {
        auto slot = std::make_shared<OneShot<Reply>>();
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return nullptr;
        m_calls.insert_or_assign(id, slot);
        return slot;
    }

    // Removes a call whose waiter gave up (its deadline passed, or its request was never sent).
    void forget(const Id& id)
    {
        std::lock_guard lock(m_mutex);
        m_calls.erase(id);
    }

    // Hands a reply to the call with this id; false when no call waits for it.
    bool deliver(const Id& id, Reply reply)
    {
        Slot slot;
        {
            std::lock_guard lock(m_mutex);
            auto found = m_calls.find(id);
            if (found == m_calls.end())
                return false;
            slot = std::move(found->second);
            m_calls.erase(found);
        }
        slot->deliver(std::move(reply));
        return true;
    }

    // Ends the table: every waiting call is dropped and later calls are refused.
    void close()
    {
        std::unordered_map<Id, Slot> waiting;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            waiting.swap(m_calls);
        }
        for (auto& [id, slot] : waiting)
            slot->drop();
    }

    bool closed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls.size();
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<Id, Slot> m_calls;
    bool m_closed = false;
};

}  // namespace qm
