#include "desktop/frame_grant.h"

#include <algorithm>
#include <utility>

namespace qm::desktop {

FrameGrant::FrameGrant(const GrantTable* grants, std::string window_label)
    : m_grants(grants),
      m_label(std::move(window_label))
{}

bool FrameGrant::document_started(const PageAddress& address, std::string_view origin)
{
    if (!m_grants || origin != document_origin(address))
        return false;
    auto granted = m_grants->window_origins(m_label);
    if (std::find(granted.begin(), granted.end(), origin) == granted.end())
        return false;
    m_start = address;
    m_load_failed = false;
    return true;
}

GrantTable::Verdict FrameGrant::verdict(std::string_view command, const PageAddress& now, bool now_is_start) const
{
    using Verdict = GrantTable::Verdict;
    if (!m_grants)
        return Verdict::unknown;
    // The error document answers as a page of another origin would.
    if (m_load_failed)
        return m_grants->check(command, m_label, PageAddress());
    auto at_now = m_grants->check(command, m_label, now);
    // While the top frame still shows the document's address, both checks read the same one.
    if (now_is_start)
        return at_now;
    auto at_start = m_grants->check(command, m_label, m_start);
    if (at_start == Verdict::allowed && at_now == Verdict::allowed)
        return Verdict::allowed;
    if (at_start == Verdict::unknown && at_now == Verdict::unknown)
        return Verdict::unknown;
    return Verdict::not_allowed;
}

}  // namespace qm::desktop
