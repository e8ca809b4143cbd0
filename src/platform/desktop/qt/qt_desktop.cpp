/*
 * Implements the Desktop interface on Qt. It provides web-view windows that share one web-engine
 * profile, plus a tray icon, global shortcuts, message and folder dialogs, second-start and
 * deep-link handling, autostart, notifications and opening links in the system opener. Windows
 * live in a map from label to QPointer, so an entry reads as null once its window is deleted. Each
 * window's page gets a bridge script and a PageBridge on a web channel, all built around one
 * BridgeHost holding the dispatcher, grants, invoke key, post and open_url hooks. Work from other
 * threads reaches the main thread through a shared MainQueue. shut_down closes that queue, then
 * tears down windows, the profile, tray, shortcuts and single-instance listener; the destructor
 * calls it too.
 */
#include "platform/desktop/qt/qt_desktop.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/debug_log.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "platform/autostart.h"
#include "platform/deep_link_registration.h"
#include "platform/desktop/qt/qt_bridge.h"
#include "platform/desktop/qt/qt_global_shortcut.h"
#include "platform/desktop/qt/qt_local_scheme.h"
#include "platform/desktop/qt/qt_notifications.h"
#include "platform/desktop/qt/qt_screens.h"
#include "platform/desktop/qt/qt_single_instance.h"
#include "platform/desktop/qt/qt_text.h"
#include "platform/desktop/qt/qt_tray.h"
#include "platform/desktop/qt/qt_x11_window.h"
#include "platform/process.h"

namespace qm::desktop {

namespace {

// FullyEncoded gives handlers and window_url one percent-escaped form of the URL rather than Qt's
// display form.
std::string url_text(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded).toStdString();
}

// The shared error text: label "main" gives "window not found: main".
std::unexpected<DesktopError> window_not_found(std::string_view label)
{
    return std::unexpected("window not found: " + std::string(label));
}

// 32 bytes from the operating system's random source, as hexadecimal text.
std::string make_invoke_key()
{
    // Each byte becomes two digits, high nibble first: byte 0x3c gives "3c", so 32 bytes yield a
    // 64-character key.
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (std::uint8_t b : random_bytes(32, "no random source for the invoke key")) {
        key += digits[b >> 4];
        key += digits[b & 15];
    }
    return key;
}

// A dialog's answer handler that runs at most once, whichever of the dialog's signals comes
// first (its button, or its destruction unanswered); copies share the one handler.
template <class T> auto answer_once(std::function<void(T)> on_answer)
{
    // The handler sits in one shared slot so every copy of the returned lambda sees it; the first
    // call empties the slot with exchange, so a later signal finds nullptr and returns.
    auto handler = std::make_shared<std::function<void(T)>>(std::move(on_answer));
    return [handler](T answer) {
        auto taken = std::exchange(*handler, nullptr);
        if (!taken)
            return;
        try {
            taken(std::move(answer));
        } catch (...) {
            // A handler must not throw into the event loop.
        }
    };
}

// The page of one window: navigation of the top frame goes through the window's handler.
class WindowPage : public QWebEnginePage {
public:
    // The page is made with the window as its Qt parent and keeps its own copy of the window's
    // navigation handler.
    WindowPage(QWebEngineProfile* profile, QObject* parent, NavigationHandler on_navigation)
        : QWebEnginePage(profile, parent),
          m_on_navigation(std::move(on_navigation))
    {}

protected:
    // Only top-frame navigations reach the handler; sub-frames, and windows without a handler,
    // always proceed. A handler that throws blocks the navigation instead of letting it through.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override
    {
        if (!is_main_frame || !m_on_navigation)
            return true;
        try {
            return m_on_navigation(url_text(url));
        } catch (...) {
            return false;
        }
    }

private:
    NavigationHandler m_on_navigation;
};

// A window: a top-level web view and the handlers it was made with.
class PageWindow : public QWebEngineView {
public:
    // The options are copied, so options() later edits only this window's copy, which the signal
    // handlers in create_window read at the time each signal fires.
    PageWindow(std::string label, const WindowOptions& options) : m_label(std::move(label)), m_options(options) {}

    const std::string& label() const { return m_label; }
    WindowOptions& options() { return m_options; }
    // Set by create_window right after the bridge is made; emit_event skips windows where it is
    // still null.
    PageBridge* bridge = nullptr;

protected:
    // An accepted close deletes the window later; its destroyed signal then lets the handler
    // connected in create_window drop the map entry and report WindowEvent::destroyed.
    void closeEvent(QCloseEvent* event) override
    {
        // The handler hears every close request, also for a window that cannot be closed (the
        // banner ends its session on one); such a window stays all the same.
        CloseAction action = fire(WindowEvent::close_requested);
        if (!m_options.closable || action == CloseAction::prevent) {
            event->ignore();
            return;
        }
        event->accept();
        deleteLater();
    }

    // Focus changes are reported before Qt's own handling; the CloseAction that fire returns has
    // no meaning here and is dropped.
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::WindowDeactivate)
            fire(WindowEvent::focus_lost);
        else if (event->type() == QEvent::WindowActivate)
            fire(WindowEvent::focus_gained);
        return QWebEngineView::event(event);
    }

public:
    // With no handler, or a handler that throws, the answer is proceed, so a failing handler never
    // keeps a closable window open.
    CloseAction fire(WindowEvent what)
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

private:
    std::string m_label;
    WindowOptions m_options;
};

// The way to the main thread from any thread, shared with the replies of page calls, which may
// be settled on a worker at any time. Closed when the program ends: from then on work is dropped
// (its captures are released on the posting thread), so no worker touches Qt objects that are
// being torn down.
class MainQueue {
public:
    // The target's thread is where posted work runs; QtDesktop passes its m_context, which lives
    // on the main thread.
    explicit MainQueue(QObject* target) : m_target(target) {}

    // The lock is held across the check and the queuing so that close() cannot clear the target in
    // between; QueuedConnection runs the work later from the target thread's event loop.
    void post(std::function<void()> work)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_target) {
                QMetaObject::invokeMethod(
                    m_target,
                    [work = std::move(work)]() {
                        try {
                            work();
                        } catch (...) {
                            // Posted work must not throw into the event loop.
                        }
                    },
                    Qt::QueuedConnection);
                return;
            }
        }
        // Released outside the lock: a dropped reply answers its call, which posts again.
        work = nullptr;
    }

    // After this, every post() drops its work; there is no way to reopen the queue.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_target = nullptr;
    }

private:
    std::mutex m_mutex;
    QObject* m_target;
};

// Qt widgets and web pages belong to the main thread, so apart from post, quit and emit_event,
// which hand their work to the queue, these methods are for the main thread.
class QtDesktop final : public Desktop {
public:
    explicit QtDesktop(QtDesktopSetup setup);
    ~QtDesktop() override;

    DesktopResult<void> create_window(WindowOptions options) override;
    // A window deleted but still in the map has a null QPointer, so find returns nullptr and this
    // gives false.
    bool has_window(std::string_view label) const override { return find(label) != nullptr; }
    DesktopResult<void> show_window(std::string_view label) override;
    DesktopResult<void> hide_window(std::string_view label) override;
    DesktopResult<void> focus_window(std::string_view label) override;
    DesktopResult<void> unminimize_window(std::string_view label) override;
    DesktopResult<bool> is_window_visible(std::string_view label) const override;
    DesktopResult<void> set_window_inner_size(std::string_view label, LogicalSize size) override;
    DesktopResult<LogicalSize> window_inner_size(std::string_view label) const override;
    DesktopResult<PhysicalRect> window_outer_rect(std::string_view label) const override;
    DesktopResult<void> set_window_position(std::string_view label, int x, int y) override;
    DesktopResult<std::optional<Monitor>> window_monitor(std::string_view label) const override;
    std::optional<Monitor> primary_monitor() const override;
    DesktopResult<void> navigate_window(std::string_view label, std::string_view url) override;
    DesktopResult<void> destroy_window(std::string_view label) override;
    DesktopResult<std::string> window_url(std::string_view label) const override;
    DesktopResult<void> evaluate_script(std::string_view label, std::string_view script) override;

    void set_command_dispatcher(CommandDispatcher dispatcher) override { m_host.dispatch = std::move(dispatcher); }
    DesktopResult<void> add_capability(const Capability& capability) override { return m_grants.add(capability); }
    void emit_event(std::string_view name, const nlohmann::ordered_json& payload) override;

    void post(std::function<void()> work) override { m_queue->post(std::move(work)); }
    void quit(int exit_code) override;
    // Drops later posted work and tears down the windows, their profile, the tray, the shortcuts
    // and the second-start listener, while the QApplication still exists. The object itself
    // stays usable for post(), emit_event() and quit(), which then do nothing.
    void shut_down();

    DesktopResult<void> create_tray(TrayOptions options) override;
    DesktopResult<void> set_tray_icon(std::string_view tray_id, const Image& icon) override;
    DesktopResult<void> set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) override;
    DesktopResult<void> set_tray_menu_label(std::string_view item_id, std::string_view label) override;
    std::optional<PhysicalRect> tray_icon_rect() const override;

    void set_shortcut_handler(ShortcutHandler handler) override;
    DesktopResult<void> register_shortcut(std::string_view shortcut, ShortcutHandler own_handler) override;
    DesktopResult<void> unregister_shortcut(std::string_view shortcut) override;
    bool is_shortcut_registered(std::string_view shortcut) const override;

    void show_message_dialog(MessageDialog dialog, std::function<void(bool)> on_answer) override;
    void pick_folder(FolderDialog dialog, std::function<void(std::optional<std::string>)> on_answer) override;

    void set_second_instance_handler(std::function<void(std::vector<std::string>)> handler) override;
    DesktopResult<void> register_deep_link_schemes(const std::vector<std::string>& schemes) override;
    void set_deep_link_handler(std::function<void(std::vector<std::string>)> handler) override
    {
        m_deep_link_handler = std::move(handler);
    }

    DesktopResult<void> enable_autostart() override
    {
        // The entry starts this same executable with "--autostart" as its only argument.
        return qm::platform::enable_autostart(launch_entry({"--autostart"}));
    }
    DesktopResult<void> disable_autostart() override { return qm::platform::disable_autostart(m_setup.app_identifier); }
    DesktopResult<bool> is_autostart_enabled() const override
    {
        return qm::platform::is_autostart_enabled(m_setup.app_identifier);
    }

    DesktopResult<void> notify(std::string_view title, std::string_view body) override
    {
        return post_notification(m_setup.app_name, title, body);
    }
    DesktopResult<void> open_url(std::string_view url) override;

private:
    // This program as a desktop entry starts it, with the given arguments.
    qm::platform::LaunchEntry launch_entry(std::vector<std::string> args) const
    {
        // applicationFilePath is the absolute path of the running executable, so the entry
        // launches this very binary.
        return {m_setup.app_identifier, m_setup.app_name, QCoreApplication::applicationFilePath().toStdString(),
                std::move(args)};
    }
    PageWindow* find(std::string_view label) const;
    // Runs f on the window with the label and answers what f gives; "window not found: <label>"
    // when there is none.
    template <class F>
    auto with_window(std::string_view label, F f) const -> DesktopResult<std::invoke_result_t<F, PageWindow&>>
    {
        PageWindow* window = find(label);
        if (!window)
            return window_not_found(label);
        // A void callback gives an empty success; any other result is wrapped, so
        // is_window_visible gets DesktopResult<bool>.
        if constexpr (std::is_void_v<std::invoke_result_t<F, PageWindow&>>) {
            f(*window);
            return {};
        } else {
            return f(*window);
        }
    }
    void on_second_start(std::vector<std::string> args);

    // Declared first: it is built before m_queue takes its address and destroyed after all other
    // members, including the objects parented to it.
    QObject m_context;  // lives on the main thread: the target of post()
    // Shared, so the post hook in m_host and anything holding a copy keeps the queue alive after
    // this object is gone; closed queues just drop work.
    std::shared_ptr<MainQueue> m_queue = std::make_shared<MainQueue>(&m_context);
    // Must stay declared before m_grants, which the constructor builds from
    // m_setup.resolve_permission after the setup has been moved in.
    QtDesktopSetup m_setup;
    GrantTable m_grants;
    BridgeHost m_host;
    // Parented to m_context, but shut_down deletes it explicitly after the windows.
    QWebEngineProfile* m_profile = nullptr;
    // QPointer turns null when a window is deleted; std::less<> lets find() look up a string_view
    // without building a std::string.
    std::map<std::string, QPointer<PageWindow>, std::less<>> m_windows;
    std::unique_ptr<QtTray> m_tray;
    std::unique_ptr<QtGlobalShortcuts> m_shortcuts;
    // Kept here so a shortcut object created later by register_shortcut still receives the general
    // handler.
    ShortcutHandler m_shortcut_handler;
    // Filled only after register_deep_link_schemes succeeds; on_second_start matches links against
    // it.
    std::vector<std::string> m_deep_link_schemes;
    std::function<void(std::vector<std::string>)> m_deep_link_handler;
    std::function<void(std::vector<std::string>)> m_second_start_handler;
};

QtDesktop::QtDesktop(QtDesktopSetup setup) : m_setup(std::move(setup)), m_grants(m_setup.resolve_permission)
{
    // A fresh key each run; bridge_script_text embeds it in every page's bridge script.
    m_host.invoke_key = make_invoke_key();
    m_host.grants = &m_grants;
    // The hook captures the shared queue, not this, so a bridge calling it late still reaches a
    // live queue that may simply drop the work.
    m_host.post = [queue = m_queue](std::function<void()> work) { queue->post(std::move(work)); };
    // Link opening errors are only logged; pages get no answer about them.
    m_host.open_url = [this](const std::string& url) {
        if (auto opened = open_url(url); !opened)
            write_debug_line("link not opened: " + opened.error());
    };

    QString storage = QString::fromStdString(m_setup.profile_dir.string());
    m_profile = new QWebEngineProfile(QStringLiteral("quillomere"), &m_context);
    // Storage paths are set only when a profile directory was given; the cache then goes to
    // "<dir>/cache".
    if (!storage.isEmpty()) {
        m_profile->setPersistentStoragePath(storage);
        m_profile->setCachePath(storage + QStringLiteral("/cache"));
    }
    // Session cookies are kept on disk as well, not only cookies with an expiry.
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
    // The scheme handler serves m_setup.local_pages and is owned by m_context, so it outlives
    // every page that might use it.
    m_profile->installUrlSchemeHandler(
        QByteArray(local_page_scheme.data(), static_cast<qsizetype>(local_page_scheme.size())),
        new LocalSchemeHandler(m_setup.local_pages, &m_context));
}

QtDesktop::~QtDesktop()
{
    shut_down();
}

void QtDesktop::shut_down()
{
    // Closed first, so work that workers post from here on is dropped rather than run against
    // objects being deleted.
    m_queue->close();
    // Pages go before the profile they use. The program is ending: no window handler runs.
    auto windows = std::move(m_windows);
    m_windows.clear();
    for (auto& [label, window] : windows) {
        if (!window)
            continue;
        // Removes the destroyed handler connected in create_window, so no map edit and no
        // destroyed event happen during this loop.
        QObject::disconnect(window.data(), nullptr, &m_context, nullptr);
        // Deleted now rather than with deleteLater, since the event loop may not run again.
        delete window.data();
    }
    delete m_profile;
    m_profile = nullptr;
    m_tray.reset();
    m_shortcuts.reset();
    // Stops the second-start listener, whose callback captures this.
    m_setup.single_instance.reset();
}

void QtDesktop::quit(int exit_code)
{
    // Ending the loop is the main thread's business; from a worker it goes through the queue,
    // and does nothing once the program is ending anyway.
    if (QThread::currentThread() == m_context.thread())
        QCoreApplication::exit(exit_code);
    else
        post([exit_code] { QCoreApplication::exit(exit_code); });
}

// Also returns nullptr for a label whose window has been deleted but whose entry is still present.
PageWindow* QtDesktop::find(std::string_view label) const
{
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.data();
}

DesktopResult<void> QtDesktop::create_window(WindowOptions options)
{
    // The label is the map key, so an empty one is refused before anything is built.
    if (options.label.empty())
        return std::unexpected(std::string("a window needs a label"));
    if (find(options.label))
        return std::unexpected("a window with the label " + options.label + " already exists");
    QUrl url(to_qstring(options.url), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::unexpected("not an absolute URL: " + options.url);

    auto* window = new PageWindow(options.label, options);
    Qt::WindowFlags flags = Qt::Window;
    // Assigned rather than or-ed in: Qt::Tool replaces Qt::Window, which keeps the window off the
    // taskbar.
    if (options.skip_taskbar)
        flags = Qt::Tool;
    if (!options.decorations)
        flags |= Qt::FramelessWindowHint;
    if (options.always_on_top)
        flags |= Qt::WindowStaysOnTopHint;
    // With CustomizeWindowHint only the hinted buttons show: closable and minimizable but not
    // maximizable gives a title bar with close and minimize only.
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
    if (!options.focus_on_show)
        window->setAttribute(Qt::WA_ShowWithoutActivating);
    if (options.all_workspaces)
        set_on_all_workspaces(window);
    window->setWindowTitle(to_qstring(options.title));
    // Sizes are rounded to whole pixels: a width of 799.6 becomes 800.
    window->resize(static_cast<int>(std::lround(options.inner_size.width)),
                   static_cast<int>(std::lround(options.inner_size.height)));
    // A fixed window is pinned to the size just set; the minimum size applies only to resizable
    // windows.
    if (!options.resizable)
        window->setFixedSize(window->size());
    else if (options.min_inner_size)
        window->setMinimumSize(static_cast<int>(std::lround(options.min_inner_size->width)),
                               static_cast<int>(std::lround(options.min_inner_size->height)));

    // The page is parented to the window, so deleting the window deletes the page, its channel and
    // its scripts.
    auto* page = new WindowPage(m_profile, window, options.on_navigation);
    // Lets page scripts request new windows, which then reach the newWindowRequested handler
    // below.
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);

    // The bridge: our script first, then the window's own init scripts, all in the top frame's
    // main world only. Sub-frames get neither the scripts nor the channel's transport.
    auto add_script = [page](const QString& name, const std::string& source) {
        QWebEngineScript script;
        script.setName(name);
        script.setSourceCode(to_qstring(source));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        page->scripts().insert(script);
    };
    // The bridge script carries the invoke key and is inserted first, so it runs ahead of the init
    // scripts at document creation.
    add_script(QStringLiteral("quillomere-bridge"), bridge_script_text(m_host.invoke_key));
    // Init scripts are named "init-0", "init-1" and so on, in the order given.
    for (std::size_t i = 0; i < options.init_scripts.size(); ++i)
        add_script(QStringLiteral("init-%1").arg(i), options.init_scripts[i]);

    auto* bridge = new PageBridge(m_host, page, options.label);
    window->bridge = bridge;
    auto* channel = new QWebChannel(page);
    channel->registerObject(QString::fromLatin1(bridge_object_name), bridge);
    // The channel is exposed in the main world, the same world the bridge script runs in.
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    // The handler is read through window->options() when the signal fires, and the connection ends
    // with the window.
    QObject::connect(page, &QWebEnginePage::newWindowRequested, window, [window](QWebEngineNewWindowRequest& request) {
        // Never accepted: no web-view window is created for a page's request.
        auto handler = window->options().on_new_window;
        if (handler) {
            try {
                handler(url_text(request.requestedUrl()));
            } catch (...) {
            }
        }
    });
    QObject::connect(page, &QWebEnginePage::loadingChanged, window, [window](const QWebEngineLoadingInfo& info) {
        auto handler = window->options().on_page_load;
        if (!handler)
            return;
        // Any status other than started, including failed or stopped loads, is reported as
        // finished.
        PageLoadEvent event = info.status() == QWebEngineLoadingInfo::LoadStartedStatus ? PageLoadEvent::started
                                                                                        : PageLoadEvent::finished;
        try {
            handler(event, url_text(info.url()));
        } catch (...) {
        }
    });

    std::string label = options.label;
    // This handler uses the options copy made at creation, since the window and its own options
    // are gone by the time it runs.
    QObject::connect(window, &QObject::destroyed, &m_context, [this, label, options]() {
        auto it = m_windows.find(label);
        // The entry is erased only if it is null: destroy_window may already have erased it, and a
        // new window with the same label may have taken the slot since.
        if (it != m_windows.end() && it->second.isNull())
            m_windows.erase(it);
        if (options.on_window_event) {
            try {
                options.on_window_event(WindowEvent::destroyed);
            } catch (...) {
            }
        }
    });

    window->setPage(page);
    // The window is in the map before loading starts and before it is shown, so find() already
    // works for handlers fired by either.
    m_windows[label] = window;
    page->load(url);
    if (options.visible)
        window->show();
    return {};
}

DesktopResult<void> QtDesktop::show_window(std::string_view label)
{
    return with_window(label, [](PageWindow& w) { w.show(); });
}

DesktopResult<void> QtDesktop::hide_window(std::string_view label)
{
    return with_window(label, [](PageWindow& w) { w.hide(); });
}

DesktopResult<void> QtDesktop::focus_window(std::string_view label)
{
    return with_window(label, [](PageWindow& w) {
        w.raise();
        w.activateWindow();
        w.setFocus();
    });
}

DesktopResult<void> QtDesktop::unminimize_window(std::string_view label)
{
    // Only the minimized bit is cleared; a maximized or full-screen state stays.
    return with_window(label, [](PageWindow& w) { w.setWindowState(w.windowState() & ~Qt::WindowMinimized); });
}

DesktopResult<bool> QtDesktop::is_window_visible(std::string_view label) const
{
    return with_window(label, [](PageWindow& w) { return w.isVisible(); });
}

DesktopResult<void> QtDesktop::set_window_inner_size(std::string_view label, LogicalSize size)
{
    return with_window(label, [size](PageWindow& w) {
        QSize wanted(static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
        // A fixed window has equal minimum and maximum sizes, so resize alone would be clamped
        // back; setFixedSize moves both limits to the new size.
        if (!w.options().resizable)
            w.setFixedSize(wanted);
        else
            w.resize(wanted);
    });
}

DesktopResult<LogicalSize> QtDesktop::window_inner_size(std::string_view label) const
{
    return with_window(label, [](PageWindow& w) {
        // The widget's own size in logical pixels, without the window frame.
        return LogicalSize{static_cast<double>(w.width()), static_cast<double>(w.height())};
    });
}

DesktopResult<PhysicalRect> QtDesktop::window_outer_rect(std::string_view label) const
{
    // frameGeometry includes the frame and is converted to physical pixels through the screen the
    // window is on.
    return with_window(label, [](PageWindow& w) { return to_physical(w.frameGeometry(), w.screen()); });
}

DesktopResult<void> QtDesktop::set_window_position(std::string_view label, int x, int y)
{
    // The position arrives in physical pixels and is converted to logical ones before the move.
    return with_window(label, [x, y](PageWindow& w) { w.move(to_logical(x, y)); });
}

DesktopResult<std::optional<Monitor>> QtDesktop::window_monitor(std::string_view label) const
{
    return with_window(label, [](PageWindow& w) -> std::optional<Monitor> {
        if (QScreen* screen = w.screen())
            return monitor_of(screen);
        return std::nullopt;
    });
}

std::optional<Monitor> QtDesktop::primary_monitor() const
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return monitor_of(screen);
}

DesktopResult<void> QtDesktop::navigate_window(std::string_view label, std::string_view url)
{
    PageWindow* window = find(label);
    if (!window)
        return window_not_found(label);
    // The same absolute-URL rule as create_window applies.
    QUrl target(to_qstring(url), QUrl::StrictMode);
    if (!target.isValid() || target.isRelative())
        return std::unexpected("not an absolute URL: " + std::string(url));
    window->page()->load(target);
    return {};
}

DesktopResult<void> QtDesktop::destroy_window(std::string_view label)
{
    return with_window(label, [this, label](PageWindow& w) {
        // Erased before deletion so the label is free at once; the later destroyed handler then
        // finds nothing of its own to erase.
        m_windows.erase(m_windows.find(label));
        // Hidden now because the deletion only happens once control returns to the event loop; no
        // close request is fired, so closable and the handler's answer do not apply here.
        w.hide();
        w.deleteLater();
    });
}

DesktopResult<std::string> QtDesktop::window_url(std::string_view label) const
{
    return with_window(label, [](PageWindow& w) { return url_text(w.page()->url()); });
}

DesktopResult<void> QtDesktop::evaluate_script(std::string_view label, std::string_view script)
{
    // Run and forgotten: the script's result is never read.
    return with_window(
        label, [script](PageWindow& w) { w.page()->runJavaScript(to_qstring(script), QWebEngineScript::MainWorld); });
}

void QtDesktop::emit_event(std::string_view name, const nlohmann::ordered_json& payload)
{
    // The payload is serialized on the calling thread, and the windows are walked on the main
    // thread, so those existing at delivery time get it; once the queue is closed the event is
    // dropped.
    std::string text = json::write_compact(payload);
    post([this, name = std::string(name), text = std::move(text)]() {
        for (auto& [label, window] : m_windows)
            if (window && window->bridge)
                window->bridge->deliver_event(name, text);
    });
}

DesktopResult<void> QtDesktop::create_tray(TrayOptions options)
{
    // Made also while the desktop shows no tray area (many desktops have none until an extension
    // or panel provides one): the icon appears once a tray does, and the program runs meanwhile.
    if (m_tray && m_tray->created())
        return std::unexpected(std::string("a tray icon exists already"));
    m_tray = std::make_unique<QtTray>();
    return m_tray->create(std::move(options));
}

DesktopResult<void> QtDesktop::set_tray_icon(std::string_view tray_id, const Image& icon)
{
    // Errors with "no_tray" when no tray was created or the id differs; only icon changes also
    // need a tray area to be available.
    if (!m_tray || !m_tray->created() || m_tray->id() != tray_id || !QtTray::available())
        return std::unexpected(std::string("no_tray"));
    return m_tray->set_icon(icon);
}

DesktopResult<void> QtDesktop::set_tray_tooltip(std::string_view tray_id, std::string_view tooltip)
{
    if (!m_tray || !m_tray->created() || m_tray->id() != tray_id)
        return std::unexpected(std::string("no_tray"));
    return m_tray->set_tooltip(tooltip);
}

DesktopResult<void> QtDesktop::set_tray_menu_label(std::string_view item_id, std::string_view label)
{
    // Menu items are found by their own id, so no tray id is checked here.
    if (!m_tray || !m_tray->created())
        return std::unexpected(std::string("no_tray"));
    return m_tray->set_menu_label(item_id, label);
}

std::optional<PhysicalRect> QtDesktop::tray_icon_rect() const
{
    return m_tray ? m_tray->icon_rect() : std::nullopt;
}

void QtDesktop::set_shortcut_handler(ShortcutHandler handler)
{
    // Stored first so a later register_shortcut can hand it to a new shortcuts object.
    m_shortcut_handler = std::move(handler);
    if (m_shortcuts)
        m_shortcuts->set_general_handler(m_shortcut_handler);
}

DesktopResult<void> QtDesktop::register_shortcut(std::string_view shortcut, ShortcutHandler own_handler)
{
    // The shortcuts object is created on first registration and gets the stored general handler
    // right away.
    if (!m_shortcuts) {
        m_shortcuts = std::make_unique<QtGlobalShortcuts>();
        m_shortcuts->set_general_handler(m_shortcut_handler);
    }
    return m_shortcuts->register_shortcut(shortcut, std::move(own_handler));
}

DesktopResult<void> QtDesktop::unregister_shortcut(std::string_view shortcut)
{
    // Without a shortcuts object nothing was ever registered, so the shortcut is reported as not
    // registered.
    if (!m_shortcuts)
        return std::unexpected("not registered: " + std::string(shortcut));
    return m_shortcuts->unregister_shortcut(shortcut);
}

bool QtDesktop::is_shortcut_registered(std::string_view shortcut) const
{
    return m_shortcuts && m_shortcuts->is_registered(shortcut);
}

void QtDesktop::show_message_dialog(MessageDialog dialog, std::function<void(bool)> on_answer)
{
    // An unknown parent label gives a null parent and a top-level dialog.
    QWidget* parent = dialog.parent_label ? find(*dialog.parent_label) : nullptr;
    auto* box = new QMessageBox(parent);
    // Deleted on close, which fires destroyed after finished; answer_once makes the second signal
    // do nothing.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(to_qstring(dialog.title));
    // Plain text always: a dialog's text may hold names and values a page chose, which must never
    // be read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(to_qstring(dialog.text));
    box->setIcon(dialog.kind == MessageDialog::Kind::error         ? QMessageBox::Critical
                     : dialog.kind == MessageDialog::Kind::warning ? QMessageBox::Warning
                                                                   : QMessageBox::Information);
    QPushButton* ok =
        box->addButton(to_qstring(dialog.ok_label.empty() ? "OK" : dialog.ok_label), QMessageBox::AcceptRole);
    if (dialog.cancel_label)
        box->addButton(to_qstring(*dialog.cancel_label), QMessageBox::RejectRole);
    // Answered exactly once: by a button, or as "no" when the box goes away unanswered.
    auto once = answer_once(std::move(on_answer));
    QPointer<QPushButton> ok_button(ok);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, ok_button, once]() { once(ok_button && box->clickedButton() == ok_button.data()); });
    QObject::connect(box, &QObject::destroyed, &m_context, [once]() { once(false); });
    // open() shows the box and returns at once; the answer arrives later through the signals.
    box->open();
}

void QtDesktop::pick_folder(FolderDialog dialog, std::function<void(std::optional<std::string>)> on_answer)
{
    QWidget* parent = dialog.parent_label ? find(*dialog.parent_label) : nullptr;
    auto* picker = new QFileDialog(parent);
    // The picker deletes itself on close, which makes the destroyed handler below a no-op once
    // finished has answered.
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly, true);
    // Qt's own dialog: a portal dialog may never answer on a desktop without one.
    picker->setOption(QFileDialog::DontUseNativeDialog, true);
    if (dialog.title)
        picker->setWindowTitle(to_qstring(*dialog.title));
    auto once = answer_once(std::move(on_answer));
    QObject::connect(picker, &QFileDialog::finished, picker, [picker, once](int result) {
        QStringList chosen = picker->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty())
            once(QDir::cleanPath(chosen.front()).toStdString());
        else
            once(std::nullopt);
    });
    QObject::connect(picker, &QObject::destroyed, &m_context, [once]() { once(std::nullopt); });
    picker->open();
}

void QtDesktop::set_second_instance_handler(std::function<void(std::vector<std::string>)> handler)
{
    m_second_start_handler = std::move(handler);
    // Without a single-instance object only the handler is stored; nothing listens.
    if (!m_setup.single_instance)
        return;
    auto listening = m_setup.single_instance->listen(
        [this](std::vector<std::string> args, std::string) { on_second_start(std::move(args)); });
    if (!listening)
        write_debug_line("second starts not heard: " + listening.error());
}

void QtDesktop::on_second_start(std::vector<std::string> args)
{
    // The deep-link service looks first: one argument after the program path that reads as a
    // link of a registered scheme.
    if (auto link = qm::platform::deep_link_in_arguments(args, m_deep_link_schemes); link && m_deep_link_handler) {
        try {
            m_deep_link_handler({*link});
        } catch (...) {
        }
    }
    if (m_second_start_handler) {
        try {
            // The arguments are moved only here, after the deep-link check has read them.
            m_second_start_handler(std::move(args));
        } catch (...) {
        }
    }
}

DesktopResult<void> QtDesktop::register_deep_link_schemes(const std::vector<std::string>& schemes)
{
    // Registration uses an entry that starts this executable with no arguments.
    auto registered = qm::platform::register_url_schemes(launch_entry({}), schemes);
    if (!registered)
        return registered;
    // Schemes are stored only after a successful registration, so a failed call leaves the earlier
    // list in force.
    m_deep_link_schemes = schemes;
    return {};
}

DesktopResult<void> QtDesktop::open_url(std::string_view url)
{
    // The system opener, found on PATH by us; the URL is one argument, never a shell word, and
    // the opener runs detached so that it may outlive us.
    auto opener = platform::find_executable("xdg-open");
    if (!opener)
        return std::unexpected(std::string("no system opener (xdg-open) on PATH"));
    platform::SpawnOptions options;
    options.program = *opener;
    options.args = {std::string(url)};
    if (auto started = platform::spawn_detached(options); !started)
        return std::unexpected("the system opener did not start: " + started.error().message);
    return {};
}

}  // namespace

// The returned desktop owns the profile and windows until shut_down or its destructor.
std::unique_ptr<Desktop> make_qt_desktop(QtDesktopSetup setup)
{
    return std::make_unique<QtDesktop>(std::move(setup));
}

void shut_down_qt_desktop(Desktop& desktop)
{
    // Desktops of any other type are left untouched.
    if (auto* qt = dynamic_cast<QtDesktop*>(&desktop))
        qt->shut_down();
}

}  // namespace qm::desktop
