// The windows of the Qt desktop: made from their steps in qt_windows.h, kept by label.
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QWebEngineScript>

#include <cmath>
#include <utility>

#include "desktop/qt/qt_desktop_impl.h"
#include "desktop/qt/qt_screens.h"
#include "desktop/qt/qt_text.h"

namespace qm::desktop {

PageWindow* QtDesktop::find(std::string_view label) const
{
    auto it = m_windows.find(label);
    // Null both for an unknown label and for an entry whose window is gone but not yet erased by
    // track_window's handler.
    return it == m_windows.end() ? nullptr : it->second.data();
}

DesktopResult<void> QtDesktop::create_window(WindowOptions options)
{
    assert_on_main_thread();
    if (options.label.empty())
        return std::unexpected(std::string("a window needs a label"));
    if (find(options.label))
        return std::unexpected("a window with the label " + options.label + " already exists");
    // StrictMode parsing; a text like "index.html" parses as relative and is refused.
    QUrl url(to_qstring(options.url), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::unexpected("not an absolute URL: " + options.url);

    // The init scripts, with the bridge script, and the handlers are in place before setPage and
    // load, so the first document of the window already gets them.
    PageWindow* window = make_window(options);
    WindowPage* page = make_page(*window, m_profile, m_host);
    add_init_scripts(*page, m_host.invoke_key, m_grants.window_origins(options.label), options.init_scripts);
    connect_page_handlers(*window, *page);
    track_window(window, options);

    window->setPage(page);
    m_windows[options.label] = window;
    page->load(url);
    if (options.visible)
        window->show();
    return {};
}

void QtDesktop::track_window(PageWindow* window, const WindowOptions& options)
{
    // The entry is erased only while its QPointer is null, so a new window made under the same
    // label in the meantime keeps its entry.
    QObject::connect(window, &QObject::destroyed, &m_context, [this, label = options.label, options]() {
        auto it = m_windows.find(label);
        if (it != m_windows.end() && it->second.isNull())
            m_windows.erase(it);
        if (options.on_window_event) {
            // An exception from the window's handler is caught and dropped here, inside Qt's
            // signal delivery.
            try {
                options.on_window_event(WindowEvent::destroyed);
            } catch (...) {
            }
        }
    });
}

bool QtDesktop::has_window(std::string_view label) const
{
    assert_on_main_thread();
    return find(label) != nullptr;
}

DesktopResult<void> QtDesktop::show_window(std::string_view label)
{
    assert_on_main_thread();
    return with_window(label, [](PageWindow& w) { w.show(); });
}

DesktopResult<void> QtDesktop::hide_window(std::string_view label)
{
    assert_on_main_thread();
    return with_window(label, [](PageWindow& w) { w.hide(); });
}

DesktopResult<void> QtDesktop::focus_window(std::string_view label)
{
    assert_on_main_thread();
    return with_window(label, [](PageWindow& w) {
        w.raise();
        w.activateWindow();
        w.setFocus();
    });
}

DesktopResult<void> QtDesktop::unminimize_window(std::string_view label)
{
    assert_on_main_thread();
    // Only the minimized bit is cleared, so a maximized or full-screen state survives.
    return with_window(label, [](PageWindow& w) { w.setWindowState(w.windowState() & ~Qt::WindowMinimized); });
}

DesktopResult<bool> QtDesktop::is_window_visible(std::string_view label) const
{
    assert_on_main_thread();
    return with_window(label, [](PageWindow& w) { return w.isVisible(); });
}

DesktopResult<void> QtDesktop::set_window_inner_size(std::string_view label, LogicalSize size)
{
    assert_on_main_thread();
    return with_window(label, [size](PageWindow& w) {
        // Rounded to whole pixels, 800.6 by 600.4 becoming 801 by 600; a window that is not
        // resizable is fixed at the new size instead.
        QSize wanted(static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
        if (!w.options().resizable)
            w.setFixedSize(wanted);
        else
            w.resize(wanted);
    });
}

DesktopResult<LogicalSize> QtDesktop::window_inner_size(std::string_view label) const
{
    assert_on_main_thread();
    return with_window(label, [](PageWindow& w) {
        // The widget's size, which Qt gives in logical units.
        return LogicalSize{static_cast<double>(w.width()), static_cast<double>(w.height())};
    });
}

DesktopResult<PhysicalRect> QtDesktop::window_outer_rect(std::string_view label) const
{
    assert_on_main_thread();
    // The frame geometry includes the window decorations and is turned into physical pixels with
    // the window's own screen.
    return with_window(label, [](PageWindow& w) { return to_physical(w.frameGeometry(), w.screen()); });
}

DesktopResult<void> QtDesktop::set_window_position(std::string_view label, int x, int y)
{
    assert_on_main_thread();
    // The physical position is turned into logical units before the move.
    return with_window(label, [x, y](PageWindow& w) { w.move(to_logical(x, y)); });
}

DesktopResult<std::optional<Monitor>> QtDesktop::window_monitor(std::string_view label) const
{
    assert_on_main_thread();
    return with_window(label, [](PageWindow& w) -> std::optional<Monitor> {
        if (QScreen* screen = w.screen())
            return monitor_of(screen);
        return std::nullopt;
    });
}

std::optional<Monitor> QtDesktop::primary_monitor() const
{
    assert_on_main_thread();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return monitor_of(screen);
}

DesktopResult<void> QtDesktop::navigate_window(std::string_view label, std::string_view url)
{
    assert_on_main_thread();
    PageWindow* window = find(label);
    // The label is checked before the URL, so an unknown window is reported even when the URL is
    // bad too.
    if (!window)
        return window_not_found(label);
    QUrl target(to_qstring(url), QUrl::StrictMode);
    if (!target.isValid() || target.isRelative())
        return std::unexpected("not an absolute URL: " + std::string(url));
    window->page()->load(target);
    return {};
}

DesktopResult<void> QtDesktop::destroy_window(std::string_view label)
{
    assert_on_main_thread();
    return with_window(label, [this, label](PageWindow& w) {
        // The label is freed at once for a new window, while the deletion waits for the event
        // loop; the destroyed handler then finds no entry, or a live one, and leaves the map
        // alone.
        m_windows.erase(m_windows.find(label));
        w.hide();
        w.deleteLater();
    });
}

DesktopResult<std::string> QtDesktop::window_url(std::string_view label) const
{
    assert_on_main_thread();
    return with_window(label, [](PageWindow& w) { return url_text(w.page()->url()); });
}

DesktopResult<void> QtDesktop::evaluate_script(std::string_view label, std::string_view script)
{
    assert_on_main_thread();
    // The script runs in the main world, the page's own, and its result is not waited for.
    return with_window(
        label, [script](PageWindow& w) { w.page()->runJavaScript(to_qstring(script), QWebEngineScript::MainWorld); });
}

}  // namespace qm::desktop
