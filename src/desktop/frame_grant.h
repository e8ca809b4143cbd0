#pragma once
// What one window's top frame may call, as its page bridge follows it: the document shown there
// now (the address it started under) and the top frame's address now. Plain C++: the Qt page
// bridge feeds it what the engine and the page's script report, and tests drive it with
// addresses.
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
    // one the window's grants name (true when it did).
    bool document_started(const PageAddress& address, std::string_view origin);

    // The verdict for a call of the frame's document, given the top frame's address now (the
    // same one the document started under when now_is_start). Both addresses must hold the grant:
    // a navigation under way cannot lend its address to the document that is still running.
    GrantTable::Verdict verdict(std::string_view command, const PageAddress& now, bool now_is_start) const;

private:
    const GrantTable* m_grants;
    std::string m_label;
    PageAddress m_start;  // the top frame's address when its document started
};

}  // namespace qm::desktop
