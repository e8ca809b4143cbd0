#pragma once
// The windows of the desktop: a top-level web view (PageWindow) with the options and handlers it
// was made with, and its page (WindowPage), whose top-frame navigations go through the window's
// navigation handler. A window is built in steps, which QtDesktop::create_window runs in this
// order and which serve any other kind of window as well:
//
//   make_window          the top-level view: frame, flags, title, size (not shown yet)
//   make_page            the page in the shared profile, with the page bridge on its own channel
//   add_init_scripts     the bridge script for the window's origins, then its init scripts
//   connect_page_handlers  new-window requests and page loads to the window's handlers
//   then the owner sets the page, keeps the window by its label, loads the URL and shows it.
//
// Threads: main thread. A window deletes itself when it is closed; its page, bridge and channel
// are its children.
#include <QWebEnginePage>
#include <QWebEngineView>

#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.h"

class QWebEngineProfile;

namespace qm::desktop {

class PageBridge;
struct BridgeHost;

// The URL as absolute text, as handed to handlers.
std::string url_text(const QUrl& url);

// The page of one window: navigation of the top frame goes through the window's handler.
class WindowPage : public QWebEnginePage {
public:
    WindowPage(QWebEngineProfile* profile, QObject* parent, NavigationHandler on_navigation);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

private:
    NavigationHandler m_on_navigation;
};

// A window: a top-level web view and the handlers it was made with.
class PageWindow : public QWebEngineView {
public:
    PageWindow(std::string label, const WindowOptions& options);

    const std::string& label() const { return m_label; }
    WindowOptions& options() { return m_options; }
    PageBridge* bridge = nullptr;

    // Hands the event to the window's handler; what it wants done with a close request.
    CloseAction fire(WindowEvent what);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    std::string m_label;
    WindowOptions m_options;
};

// A new top-level window for the options: its flags, title and size; hidden, without a page.
PageWindow* make_window(const WindowOptions& options);

// Gives the window its size from the options: fixed when it cannot be resized, else with the
// minimum size when one is set. Part of make_window.
void apply_size(PageWindow& window, const WindowOptions& options);

// The window's page in the profile, with the window's navigation handler, and the page bridge
// (window->bridge) published on the page's own channel to the top frame's main world. The
// window does not show the page yet.
WindowPage* make_page(PageWindow& window, QWebEngineProfile* profile, const BridgeHost& host);

// Our bridge script first (for the origins of the window's pages, GrantTable::window_origins),
// then the window's own init scripts in their order, all at document creation in the top frame's
// main world only. Sub-frames get neither the scripts nor the channel's transport.
void add_init_scripts(QWebEnginePage& page, std::string_view invoke_key, const std::vector<std::string>& origins,
                      const std::vector<std::string>& init_scripts);

// Puts the bridge script for these origins in the place of the page's one, still first: for the
// documents the page creates from now on, once the window's grants have changed.
void replace_bridge_script(QWebEnginePage& page, std::string_view invoke_key, const std::vector<std::string>& origins);

// Routes the page's new-window requests (never accepted: no web-view window is created for
// them) and its page loads to the window's handlers.
void connect_page_handlers(PageWindow& window, QWebEnginePage& page);

}  // namespace qm::desktop
