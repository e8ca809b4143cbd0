#include "desktop/desktop.h"

#include <atomic>
#include <utility>

namespace qm {

std::string local_page_url(std::string_view asset_name)
{
    std::string url{local_page_scheme};
    url += "://";
    url += local_page_host;
    if (!asset_name.starts_with('/'))
        url += '/';
    url += asset_name;
    return url;
}

// The state is shared so that a moved-from Reply is empty and only the last owner's destructor
// can report an unanswered call.
struct Reply::State {
    Sink sink;
    std::atomic<bool> settled{false};
};

Reply::Reply(Sink sink) : m_state(std::make_shared<State>())
{
    m_state->sink = std::move(sink);
}

Reply::Reply(Reply&& other) noexcept : m_state(std::move(other.m_state)) {}

Reply& Reply::operator=(Reply&& other) noexcept
{
    if (this != &other) {
        if (m_state && !m_state->settled.load())
            reject(std::string(unanswered_call_text));
        m_state = std::move(other.m_state);
    }
    return *this;
}

Reply::~Reply()
{
    if (m_state && !m_state->settled.load())
        reject(std::string(unanswered_call_text));
}

void Reply::resolve(nlohmann::ordered_json value)
{
    settle({ReplyOutcome::Kind::resolved_json, std::move(value), {}});
}

void Reply::resolve_bytes(std::vector<std::uint8_t> bytes)
{
    settle({ReplyOutcome::Kind::resolved_bytes, nullptr, std::move(bytes)});
}

void Reply::reject(std::string text)
{
    settle({ReplyOutcome::Kind::rejected, nlohmann::ordered_json(std::move(text)), {}});
}

bool Reply::settled() const
{
    return !m_state || m_state->settled.load();
}

void Reply::settle(ReplyOutcome outcome)
{
    if (!m_state)
        return;
    // Exactly once, also when two threads race to answer.
    if (m_state->settled.exchange(true))
        return;
    if (!m_state->sink)
        return;
    try {
        m_state->sink(std::move(outcome));
    } catch (...) {
        // A sink must not throw (it may run in a destructor); a failing one loses the answer only.
    }
}

}  // namespace qm
