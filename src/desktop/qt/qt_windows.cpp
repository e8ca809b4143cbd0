/*
 * Builds the desktop's web-view windows step by step and routes their page and window events to
 * the handlers in WindowOptions. A PageWindow keeps its own copy of the options; the page is the
 * window's child and the bridge and channel are the page's, so all of them go when a closed window
 * deletes itself. Handler exceptions are caught in every case: a throwing navigation handler
 * blocks the navigation, and a throwing window handler lets a close go on.
 */
#include "desktop/qt/qt_windows.h"

#include <QCloseEvent>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <cmath>
#include <utility>

#include "desktop/qt/qt_bridge.h"
#include "desktop/qt/qt_text.h"
#include "desktop/qt/qt_x11_window.h"

namespace qm::desktop {

std::string url_text(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded).toStdString();
}

WindowPage::WindowPage(QWebEngineProfile* profile, QObject* parent, NavigationHandler on_navigation)
    : QWebEnginePage(profile, parent),
      m_on_navigation(std::move(on_navigation))
{}

bool WindowPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame)
{
    // Sub-frame navigations, and any navigation in a window without a handler, are allowed without
    // asking.
    if (!is_main_frame || !m_on_navigation)
        return true;
    try {
        return m_on_navigation(url_text(url));
    } catch (...) {
        return false;
    }
}

PageWindow::PageWindow(std::string label, const WindowOptions& options) : m_label(std::move(label)), m_options(options)
{}

void PageWindow::closeEvent(QCloseEvent* event)
{
    // The handler hears every close request, also for a window that cannot be closed (the
    // banner ends its session on one); such a window stays all the same.
    CloseAction action = fire(WindowEvent::close_requested);
    // The handler has already run; only then do the closable flag and its answer decide.
    if (!m_options.closable || action == CloseAction::prevent) {
        event->ignore();
        return;
    }
    event->accept();
    // deleteLater, not delete, because the window is still inside its own event handling.
    deleteLater();
}

bool PageWindow::event(QEvent* event)
{
    // The handler hears focus changes first; the view's own handling always runs afterwards.
    if (event->type() == QEvent::WindowDeactivate)
        fire(WindowEvent::focus_lost);
    else if (event->type() == QEvent::WindowActivate)
        fire(WindowEvent::focus_gained);
    return QWebEngineView::event(event);
}

CloseAction PageWindow::fire(WindowEvent what)
{
    if (!m_options.on_window_event)
        return CloseAction::proceed;
    try {
        // A copy: the handler may replace or destroy this window's options.
        auto handler = m_options.on_window_event;
        return handler(what);
    } catch (...) {
        return CloseAction::proceed;
    }
}

PageWindow* make_window(const WindowOptions& options)
{
    auto* window = new PageWindow(options.label, options);
    Qt::WindowFlags flags = Qt::Window;
    // Qt::Tool replaces Qt::Window instead of adding to it, which keeps the window out of the
    // taskbar.
    if (options.skip_taskbar)
        flags = Qt::Tool;
    if (!options.decorations)
        flags |= Qt::FramelessWindowHint;
    if (options.always_on_top)
        flags |= Qt::WindowStaysOnTopHint;
    // When any title-bar button is disabled, CustomizeWindowHint drops the default buttons and the
    // allowed ones are added back; with all three allowed the system defaults stay.
    if (!options.closable || !options.minimizable || !options.maximizable) {
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        if (options.closable)
            flags |= Qt::WindowCloseButtonHint;
        if (options.minimizable)
            flags |= Qt::WindowMinimizeButtonHint;
        if (options.maximizable)
            flags |= Qt::WindowMaximizeButtonHint;
    }
    window->setWindowFlags(flags);
    // The owner shows the window later; this only keeps that show from taking focus.
    if (!options.focus_on_show)
        window->setAttribute(Qt::WA_ShowWithoutActivating);
    if (options.all_workspaces)
        set_on_all_workspaces(window);
    window->setWindowTitle(to_qstring(options.title));
    apply_size(*window, options);
    return window;
}

void apply_size(PageWindow& window, const WindowOptions& options)
{
    // Sizes are rounded to whole pixels, half away from zero: 799.5 becomes 800.
    window.resize(static_cast<int>(std::lround(options.inner_size.width)),
                  static_cast<int>(std::lround(options.inner_size.height)));
    // A fixed size uses the size resize() just gave, and any minimum size is then ignored.
    if (!options.resizable)
        window.setFixedSize(window.size());
    else if (options.min_inner_size)
        window.setMinimumSize(static_cast<int>(std::lround(options.min_inner_size->width)),
                              static_cast<int>(std::lround(options.min_inner_size->height)));
}

WindowPage* make_page(PageWindow& window, QWebEngineProfile* profile, const BridgeHost& host)
{
    auto* page = new WindowPage(profile, &window, window.options().on_navigation);
    // window.open calls from JavaScript end up as newWindowRequested, which connect_page_handlers
    // handles without opening a window.
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    auto* bridge = new PageBridge(host, page, window.label());
    window.bridge = bridge;
    auto* channel = new QWebChannel(page);
    channel->registerObject(QString::fromLatin1(bridge_object_name), bridge);
    // The channel lives in the main world, the same world the init scripts run in.
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    return page;
}

namespace {

const QString bridge_script_name = QStringLiteral("quillomere-bridge");

QWebEngineScript top_frame_script(const QString& name, const std::string& source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(to_qstring(source));
    // At document creation the script runs before any of the document's own scripts, in every new
    // top-level document.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

}  // namespace

void add_init_scripts(QWebEnginePage& page, std::string_view invoke_key, const std::vector<std::string>& origins,
                      const std::vector<std::string>& init_scripts)
{
    page.scripts().insert(top_frame_script(bridge_script_name, bridge_script_text(invoke_key, origins)));
    // Named init-0, init-1 and so on, keeping each distinct and in the given order.
    for (std::size_t i = 0; i < init_scripts.size(); ++i)
        page.scripts().insert(top_frame_script(QStringLiteral("init-%1").arg(i), init_scripts[i]));
}

void replace_bridge_script(QWebEnginePage& page, std::string_view invoke_key, const std::vector<std::string>& origins)
{
    // The collection keeps the order of insertion: all go in again, the new bridge script first.
    QList<QWebEngineScript> scripts = page.scripts().toList();
    // Every script with the bridge name is removed, so repeated replacements leave exactly one.
    scripts.removeIf([](const QWebEngineScript& script) { return script.name() == bridge_script_name; });
    scripts.prepend(top_frame_script(bridge_script_name, bridge_script_text(invoke_key, origins)));
    // The document already loaded keeps the scripts it ran; the new set applies to documents
    // created from now on.
    page.scripts().clear();
    page.scripts().insert(scripts);
}

void connect_page_handlers(PageWindow& window, QWebEnginePage& page)
{
    PageWindow* target = &window;
    // The window is the connection's context, so the connection ends when the window is deleted.
    QObject::connect(&page, &QWebEnginePage::newWindowRequested, target, [target](QWebEngineNewWindowRequest& request) {
        // Never accepted: no web-view window is created for a page's request.
        auto handler = target->options().on_new_window;
        if (handler) {
            try {
                handler(url_text(request.requestedUrl()));
            } catch (...) {
            }
        }
    });
    QObject::connect(&page, &QWebEnginePage::loadingChanged, target, [target](const QWebEngineLoadingInfo& info) {
        auto handler = target->options().on_page_load;
        if (!handler)
            return;
        // Every status other than started, failed and stopped loads included, is reported as
        // finished.
        PageLoadEvent event = info.status() == QWebEngineLoadingInfo::LoadStartedStatus ? PageLoadEvent::started
                                                                                        : PageLoadEvent::finished;
        try {
            handler(event, url_text(info.url()));
        } catch (...) {
        }
    });
}

}  // namespace qm::desktop
