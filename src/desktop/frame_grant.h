#pragma once
// What one window's top frame may call, as its page bridge follows it: the document shown there
// now (the address it started under), the top frame's address now, and whether the last
// main-frame load failed. Plain C++: the Qt page bridge feeds it what the engine and the page's
// script report, and tests drive it with addresses.
//
// Threads: the page bridge's (the main thread); no locking of its own.
#include <string>
#include <string_view>

#include "desktop/grants.h"

namespace qm::desktop {

class FrameGrant {
public:
    // Without a grant table nothing is granted and every command is unknown.
    FrameGrant(const GrantTable* grants, std::string window_label);

    // A document of the top frame introduced itself with its own origin as its script read it
    // when the document was created (self.origin, "null" when opaque), while the top frame shows
    // the address. It becomes the frame's document only when that origin is the address's own and
    // one the window's grants name (true when it did); such a document also ends the state a
    // failed load left.
    bool document_started(const PageAddress& address, std::string_view origin);

    // The last main-frame load failed: the engine shows its own error document (of no origin)
    // under the address that failed. Until a document of a granted origin starts, the frame holds
    // no grant.
    void load_failed() { m_load_failed = true; }
    bool load_has_failed() const { return m_load_failed; }

    // The verdict for a call of the frame's document, given the top frame's address now (the
    // same one the document started under when now_is_start). Both addresses must hold the grant:
    // a navigation under way cannot lend its address to the document that is still running.
    GrantTable::Verdict verdict(std::string_view command, const PageAddress& now, bool now_is_start) const;

private:
    const GrantTable* m_grants;
    std::string m_label;
    PageAddress m_start;  // the top frame's address when its document started
    bool m_load_failed = false;
};

}  // namespace qm::desktop
