/*
 * The Qt desktop's life and its services other than windows. The constructor fills the BridgeHost
 * that every page bridge reads: a fresh invoke key, the grant table, posting through the shared
 * main queue, and the system opener. It also sets up the one web profile with its storage and the
 * local page scheme, and shut_down closes the queue and deletes the windows before that profile.
 * Events are posted to the main thread and offered to each window's bridge, and adding a
 * capability rewrites the bridge script of each open window. The tray and the shortcut object are
 * made when first needed; dialogs, second starts, deep links, autostart and notifications forward
 * to their helpers.
 */
#include "desktop/qt/qt_desktop.h"

#include <QByteArray>
#include <QThread>
#include <QTimer>
#include <QWebEngineProfile>

#include <utility>

#include "core/debug_log.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "desktop/qt/qt_desktop_impl.h"
#include "desktop/qt/qt_dialogs.h"
#include "desktop/qt/qt_local_scheme.h"
#include "desktop/qt/qt_notifications.h"
#include "desktop/qt/qt_opener.h"
#include "platform/deep_link_registration.h"

namespace qm::desktop {

namespace {

// 32 bytes from the operating system's random source, as hexadecimal text.
std::string make_invoke_key()
{
    // Each byte becomes two digits, high half first, so the key is 64 characters long; a byte
    // 0xa7, for example, gives "a7".
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (std::uint8_t b : random_bytes(32, "no random source for the invoke key")) {
        key += digits[b >> 4];
        key += digits[b & 15];
    }
    return key;
}

}  // namespace

// m_grants is built from m_setup's resolver after m_setup has been moved in; this works only
// because m_setup is declared before m_grants in the class.
QtDesktop::QtDesktop(QtDesktopSetup setup) : m_setup(std::move(setup)), m_grants(m_setup.resolve_permission)
{
    // One key per desktop, shared by every window's bridge object and bridge script.
    m_host.invoke_key = make_invoke_key();
    m_host.grants = &m_grants;
    // The lambda keeps its own shared_ptr to the queue, so the queue it posts to lives as long as
    // any copy of this function does.
    m_host.post = [queue = m_queue](std::function<void()> work) { queue->post(std::move(work)); };
    // A failure of the opener goes only to the debug log; the page that asked hears nothing of it.
    m_host.open_url = [this](const std::string& url) {
        if (auto opened = open_url(url); !opened)
            write_debug_line("link not opened: " + opened.error());
    };

    // With an empty profile_dir both paths stay as Qt sets them for a named profile.
    QString storage = QString::fromStdString(m_setup.profile_dir.string());
    // Parented to m_context, but shut_down deletes it itself, after the windows whose pages use
    // it.
    m_profile = new QWebEngineProfile(QStringLiteral("quillomere"), &m_context);
    if (!storage.isEmpty()) {
        m_profile->setPersistentStoragePath(storage);
        m_profile->setCachePath(storage + QStringLiteral("/cache"));
    }
    // Session cookies are written to disk as well, so the web app's login outlives a restart.
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
    // The handler is also a child of m_context and serves m_setup.local_pages under
    // local_page_scheme.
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
    assert_on_main_thread();
    // Closing the queue first makes any later post, emit_event or quit from a worker drop its
    // work.
    m_queue->close();
    // Pages go before the profile they use. The program is ending: no window handler runs.
    auto windows = std::move(m_windows);
    // A moved-from map is valid but unspecified; clear leaves it certainly empty.
    m_windows.clear();
    for (auto& [label, window] : windows) {
        if (!window)
            continue;
        // This cuts the destroyed handler that track_window connected with m_context as context,
        // so deleting the window neither touches the map nor calls on_window_event.
        QObject::disconnect(window.data(), nullptr, &m_context, nullptr);
        delete window.data();
    }
    // The profile goes only after every page that used it.
    delete m_profile;
    m_profile = nullptr;
    m_tray.reset();
    m_shortcuts.reset();
    // Dropping the single-instance object ends the second-start listener.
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

void QtDesktop::post_after(std::chrono::milliseconds delay, std::function<void()> work)
{
    assert_on_main_thread();
    // Through the queue once the time has come, so that work due while the program is ending is
    // dropped as posted work is.
    QTimer::singleShot(delay, &m_context,
                       [queue = m_queue, work = std::move(work)]() mutable { queue->post(std::move(work)); });
}

// ---- the bridge and events ----

void QtDesktop::set_command_dispatcher(CommandDispatcher dispatcher)
{
    assert_on_main_thread();
    // Each bridge holds a reference to m_host and reads dispatch at call time, so a new dispatcher
    // applies to every window at once; an empty one means none is set.
    m_host.dispatch = std::move(dispatcher);
}

DesktopResult<void> QtDesktop::add_capability(const Capability& capability)
{
    assert_on_main_thread();
    // On failure no script changes. On success each open window with a page gets its bridge script
    // rebuilt from its label's origins, which reaches documents created after this.
    if (auto added = m_grants.add(capability); !added)
        return added;
    // The bridge script of a window made before knows only the origins granted then.
    for (auto& [label, window] : m_windows)
        if (window && window->page())
            replace_bridge_script(*window->page(), m_host.invoke_key, m_grants.window_origins(label));
    return {};
}

void QtDesktop::emit_event(std::string_view name, const nlohmann::ordered_json& payload)
{
    // The payload is written to text once, on the calling thread, and the posted work owns copies
    // of the name and text, so the caller's payload need not outlive this call.
    std::string text = json::write_compact(payload);
    // m_windows is read only on the main thread; each bridge decides itself whether its page
    // listens to the event and holds the grant.
    post([this, name = std::string(name), text = std::move(text)]() {
        for (auto& [label, window] : m_windows)
            if (window && window->bridge)
                window->bridge->deliver_event(name, text);
    });
}

// ---- tray and shortcuts ----

DesktopResult<void> QtDesktop::create_tray(TrayOptions options)
{
    assert_on_main_thread();
    // Made also while the desktop shows no tray area (many desktops have none until an extension
    // or panel provides one): the icon appears once a tray does, and the program runs meanwhile.
    if (m_tray && m_tray->created())
        return std::unexpected(std::string("a tray icon exists already"));
    m_tray = std::make_unique<QtTray>();
    return m_tray->create(std::move(options));
}

DesktopResult<void> QtDesktop::set_tray_icon(std::string_view tray_id, const Image& icon)
{
    assert_on_main_thread();
    // Only the icon also needs QtTray::available(), so without a tray area this answers "no_tray"
    // where the tooltip still goes through.
    if (!m_tray || !m_tray->created() || m_tray->id() != tray_id || !QtTray::available())
        return std::unexpected(std::string("no_tray"));
    return m_tray->set_icon(icon);
}

DesktopResult<void> QtDesktop::set_tray_tooltip(std::string_view tray_id, std::string_view tooltip)
{
    assert_on_main_thread();
    if (!m_tray || !m_tray->created() || m_tray->id() != tray_id)
        return std::unexpected(std::string("no_tray"));
    return m_tray->set_tooltip(tooltip);
}

DesktopResult<void> QtDesktop::set_tray_menu_label(std::string_view item_id, std::string_view label)
{
    assert_on_main_thread();
    // Menu items are found by item id alone; no tray id is checked here.
    if (!m_tray || !m_tray->created())
        return std::unexpected(std::string("no_tray"));
    return m_tray->set_menu_label(item_id, label);
}

std::optional<PhysicalRect> QtDesktop::tray_icon_rect() const
{
    assert_on_main_thread();
    return m_tray ? m_tray->icon_rect() : std::nullopt;
}

void QtDesktop::set_shortcut_handler(ShortcutHandler handler)
{
    assert_on_main_thread();
    // The handler is kept so a shortcut object made later gets it too.
    m_shortcut_handler = std::move(handler);
    if (m_shortcuts)
        m_shortcuts->set_general_handler(m_shortcut_handler);
}

DesktopResult<void> QtDesktop::register_shortcut(std::string_view shortcut, ShortcutHandler own_handler)
{
    assert_on_main_thread();
    if (!m_shortcuts) {
        // Made on the first registration and handed the general handler set so far, possibly an
        // empty one.
        m_shortcuts = std::make_unique<QtGlobalShortcuts>();
        m_shortcuts->set_general_handler(m_shortcut_handler);
    }
    return m_shortcuts->register_shortcut(shortcut, std::move(own_handler));
}

DesktopResult<void> QtDesktop::unregister_shortcut(std::string_view shortcut)
{
    assert_on_main_thread();
    // Before any registration every unregister fails this way.
    if (!m_shortcuts)
        return std::unexpected("not registered: " + std::string(shortcut));
    return m_shortcuts->unregister_shortcut(shortcut);
}

bool QtDesktop::is_shortcut_registered(std::string_view shortcut) const
{
    assert_on_main_thread();
    return m_shortcuts && m_shortcuts->is_registered(shortcut);
}

// ---- dialogs ----

void QtDesktop::show_message_dialog(MessageDialog dialog, std::function<void(bool)> on_answer)
{
    assert_on_main_thread();
    // A parent_label that names no window gives no parent; the dialog still opens.
    QWidget* parent = dialog.parent_label ? find(*dialog.parent_label) : nullptr;
    open_message_dialog(dialog, parent, &m_context, std::move(on_answer));
}

void QtDesktop::pick_folder(FolderDialog dialog, std::function<void(std::optional<std::string>)> on_answer)
{
    assert_on_main_thread();
    QWidget* parent = dialog.parent_label ? find(*dialog.parent_label) : nullptr;
    open_folder_picker(dialog, parent, &m_context, std::move(on_answer));
}

// ---- second starts and deep links ----

void QtDesktop::set_second_instance_handler(std::function<void(std::vector<std::string>)> handler)
{
    assert_on_main_thread();
    // The handler is stored even without the lock, but only an instance holding the lock listens
    // for second starts.
    m_second_starts.set_second_start_handler(std::move(handler));
    if (!m_setup.single_instance)
        return;
    // The second argument of the listener is not used here.
    auto listening = m_setup.single_instance->listen(
        [this](std::vector<std::string> args, std::string) { m_second_starts.route(std::move(args)); });
    if (!listening)
        write_debug_line("second starts not heard: " + listening.error());
}

DesktopResult<void> QtDesktop::register_deep_link_schemes(const std::vector<std::string>& schemes)
{
    assert_on_main_thread();
    // The schemes reach the router only after the system registration succeeded.
    auto registered = qm::platform::register_url_schemes(launch_entry({}), schemes);
    if (!registered)
        return registered;
    m_second_starts.set_deep_link_schemes(schemes);
    return {};
}

void QtDesktop::set_deep_link_handler(std::function<void(std::vector<std::string>)> handler)
{
    assert_on_main_thread();
    m_second_starts.set_deep_link_handler(std::move(handler));
}

// ---- start at login, notifications, the opener ----

DesktopResult<void> QtDesktop::enable_autostart()
{
    assert_on_main_thread();
    // The login entry starts the program with "--autostart".
    return qm::platform::enable_autostart(launch_entry({"--autostart"}));
}

DesktopResult<void> QtDesktop::disable_autostart()
{
    assert_on_main_thread();
    return qm::platform::disable_autostart(m_setup.app_identifier);
}

DesktopResult<bool> QtDesktop::is_autostart_enabled() const
{
    assert_on_main_thread();
    return qm::platform::is_autostart_enabled(m_setup.app_identifier);
}

DesktopResult<void> QtDesktop::notify(std::string_view title, std::string_view body)
{
    assert_on_main_thread();
    return post_notification(m_setup.app_name, title, body);
}

DesktopResult<void> QtDesktop::open_url(std::string_view url)
{
    // Unlike most methods here this does not check the thread.
    return open_with_system_opener(url);
}

std::unique_ptr<Desktop> make_qt_desktop(QtDesktopSetup setup)
{
    return std::make_unique<QtDesktop>(std::move(setup));
}

void shut_down_qt_desktop(Desktop& desktop)
{
    // A Desktop not made by make_qt_desktop is left as it is.
    if (auto* qt = dynamic_cast<QtDesktop*>(&desktop))
        qt->shut_down();
}

}  // namespace qm::desktop
