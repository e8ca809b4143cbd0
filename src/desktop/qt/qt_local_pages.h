#pragma once
// The program's own pages, served by the desktop under local_page_scheme: where their files and
// policies come from, the scheme's registration with the web engine, and the policy element put
// into each HTML page.
//
// Threads: register_local_page_scheme() runs on the main thread before the QApplication exists;
// the handlers of LocalPages are called on the main thread as pages load.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

// The program's own pages, served under local_page_scheme.
struct LocalPages {
    // The decoded file for a key such as "/index.html"; nullopt when there is none.
    std::function<std::optional<std::string>(std::string_view key)> find_asset;
    // The content security policy of an HTML page ("" for none), put into the served document
    // as a meta element because the scheme handler cannot set response headers.
    std::function<std::string(std::string_view key)> policy_for;
};

// Registers the local page scheme with the web engine; must run before the QApplication exists.
void register_local_page_scheme();

// Inserts the policy as a Content-Security-Policy meta element at the start of the document's
// head (or of the document when it has no head); the text is attribute-escaped.
std::string insert_policy_meta(std::string_view html, std::string_view policy);

}  // namespace qm::desktop
