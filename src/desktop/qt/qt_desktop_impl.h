#pragma once
// The Qt implementation of Desktop, for the files of this folder that define its methods
// (qt_desktop.cpp: life, bridge, tray, shortcuts, dialogs, second starts, login, notifications,
// the opener; qt_desktop_windows.cpp: the windows). Others use make_qt_desktop().
//
// Threads: made and used on the main thread; post(), emit_event(), quit() and open_url() on any
// thread. Each main-thread method checks its thread first (assert_on_main_thread).
#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/grants.h"
#include "desktop/qt/qt_bridge.h"
#include "desktop/qt/qt_desktop.h"
#include "desktop/qt/qt_global_shortcut.h"
#include "desktop/qt/qt_main_queue.h"
#include "desktop/qt/qt_second_start.h"
#include "desktop/qt/qt_tray.h"
#include "desktop/qt/qt_windows.h"
#include "platform/autostart.h"

class QWebEngineProfile;

namespace qm::desktop {

class QtDesktop final : public Desktop {
public:
    explicit QtDesktop(QtDesktopSetup setup);
    ~QtDesktop() override;

    DesktopResult<void> create_window(WindowOptions options) override;
    bool has_window(std::string_view label) const override;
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

    void set_command_dispatcher(CommandDispatcher dispatcher) override;
    DesktopResult<void> add_capability(const Capability& capability) override;
    void emit_event(std::string_view name, const nlohmann::ordered_json& payload) override;

    void post(std::function<void()> work) override { m_queue->post(std::move(work)); }
    void post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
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
    void set_deep_link_handler(std::function<void(std::vector<std::string>)> handler) override;

    DesktopResult<void> enable_autostart() override;
    DesktopResult<void> disable_autostart() override;
    DesktopResult<bool> is_autostart_enabled() const override;

    DesktopResult<void> notify(std::string_view title, std::string_view body) override;
    DesktopResult<void> open_url(std::string_view url) override;

private:
    // This program as a desktop entry starts it, with the given arguments.
    qm::platform::LaunchEntry launch_entry(std::vector<std::string> args) const
    {
        return {m_setup.app_identifier, m_setup.app_name, QCoreApplication::applicationFilePath().toStdString(),
                std::move(args)};
    }
    PageWindow* find(std::string_view label) const;
    static std::unexpected<DesktopError> window_not_found(std::string_view label)
    {
        return std::unexpected("window not found: " + std::string(label));
    }
    // Runs f on the window with the label and answers what f gives; "window not found: <label>"
    // when there is none.
    template <class F>
    auto with_window(std::string_view label, F f) const -> DesktopResult<std::invoke_result_t<F, PageWindow&>>
    {
        PageWindow* window = find(label);
        if (!window)
            return window_not_found(label);
        if constexpr (std::is_void_v<std::invoke_result_t<F, PageWindow&>>) {
            f(*window);
            return {};
        } else {
            return f(*window);
        }
    }
    // Forgets the window by its label once it is destroyed, and tells its handler.
    void track_window(PageWindow* window, const WindowOptions& options);

    QObject m_context;  // lives on the main thread: the target of post()
    std::shared_ptr<MainQueue> m_queue = std::make_shared<MainQueue>(&m_context);
    QtDesktopSetup m_setup;
    GrantTable m_grants;
    BridgeHost m_host;
    QWebEngineProfile* m_profile = nullptr;
    std::map<std::string, QPointer<PageWindow>, std::less<>> m_windows;
    std::unique_ptr<QtTray> m_tray;
    std::unique_ptr<QtGlobalShortcuts> m_shortcuts;
    ShortcutHandler m_shortcut_handler;
    SecondStartRouter m_second_starts;
};

}  // namespace qm::desktop
