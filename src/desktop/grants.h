#pragma once
// Grants of page commands: which windows and page origins may invoke which commands. Made from
// the capabilities that start-up adds, each permission identifier resolved through the
// configuration's command authority (given as a resolver). Plain C++; the Qt desktop and the
// scripted desktop of the tests check every page call here before the dispatcher sees it.
//
// Threads: built and read on the main thread; no locking of its own.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.h"
#include "desktop/desktop.h"

namespace qm::desktop {

// A page's URL as the grant check reads it, parsed once: the page bridge keeps one for the URL
// its document started under and one for the top frame's URL, and parses again only when that
// URL changes.
struct PageAddress {
    PageAddress() = default;  // a URL that does not parse: no page matches it
    explicit PageAddress(std::string_view url_text);

    std::optional<url::Url> url;
    std::optional<url::Origin> origin;
    std::string path;
};

// The origin a document at this address has when nothing makes it opaque, written as a script
// in the document reads it (self.origin): "https://app.example.com", "qm-local://localhost" for
// our local pages, "null" for an address without an origin of its own.
std::string document_origin(const PageAddress& page);

// What one permission identifier grants: the commands it allows and those it denies.
struct ResolvedPermission {
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
};
// Resolves an identifier ("allow-desktop-os", "core:event:allow-listen") to the permissions it
// stands for (a set gives several); a failure text when it does not resolve.
using PermissionResolver =
    std::function<std::expected<std::vector<ResolvedPermission>, std::string>(std::string_view identifier)>;

// True when the label matches the pattern, '*' standing for any run of characters (also none).
bool match_label_pattern(std::string_view pattern, std::string_view label);

class GrantTable {
public:
    explicit GrantTable(PermissionResolver resolver);

    // Resolves every permission of the capability; a permission or remote pattern that does not
    // resolve fails the whole capability, and nothing of it is kept.
    DesktopResult<void> add(const Capability& capability);

    enum class Verdict {
        allowed,
        not_allowed,  // the page or window holds no grant for this command
        unknown,  // no capability names the command at all
    };
    // The check of one call: the calling window's label and the URL of its top frame as it is
    // now. A deny anywhere wins over any allow.
    Verdict check(std::string_view command, std::string_view window_label, std::string_view page_url) const;
    // The same check for a URL parsed before.
    Verdict check(std::string_view command, std::string_view window_label, const PageAddress& page) const;

    // The origins of the pages that the grants name for the window, written as document_origin
    // writes them: each remote pattern's origin, and our local pages' origin where those are
    // granted. A document of any other origin in that window holds nothing.
    std::vector<std::string> window_origins(std::string_view window_label) const;

private:
    struct RemotePattern;
    struct Entry;
    std::vector<Entry> m_entries;
    PermissionResolver m_resolver;

public:
    ~GrantTable();
    GrantTable(GrantTable&&) noexcept;
    GrantTable& operator=(GrantTable&&) noexcept;
};

}  // namespace qm::desktop
