#pragma once
// A scripted Desktop for unit tests: no display, no Qt. It keeps windows, the tray and the other
// facilities as plain records, writes every operation it is asked for into a journal, lets a
// test make chosen operations fail, fire events (navigation, focus, page loads, tray clicks,
// shortcuts, second starts, links) and answer dialogs.
//
// Threads: like the real one, use it on the thread that made it (the test's), except post(),
// emit_event(), open_url() and quit(), which any thread may call; its other Desktop methods check
// their thread as the real ones do. Posted work runs when the test calls run_posted().
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/desktop.h"

namespace qm {

class ScriptedDesktop : public Desktop {
public:
    struct Window {
        WindowOptions options;  // as created; the handlers stay here
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        std::string url;
        LogicalSize inner_size;
        std::optional<PhysicalRect> position;  // outer top-left as last set
    };

    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };

    // ---- scripting ----
    // Makes every later call of the named operation fail with the text (for example
    // "show_window", "is_window_visible", "create_window"); fail_never undoes it.
    void fail(const std::string& operation, std::string error = "scripted failure");
    void fail_never(const std::string& operation);

    // The frame decorations added around the inner size to make the outer size (physical pixels).
    int frame_width = 0;
    int frame_height = 0;
    std::optional<Monitor> monitor;  // the monitor every window is on; none by default
    std::optional<PhysicalRect> tray_rect;  // what tray_icon_rect() answers
    bool autostart = false;
    std::deque<bool> message_answers;  // next answers of message dialogs
    std::deque<std::optional<std::string>> folder_answers;  // next answers of folder pickers

    // ---- inspection ----
    // "show_window main", "set_window_position menubar 10 20", ... in call order.
    std::vector<std::string> journal() const;
    void clear_journal();
    Window* window(std::string_view label);
    std::vector<Capability> capabilities;
    std::vector<Event> events() const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::vector<MessageDialog> message_dialogs;
    std::vector<FolderDialog> folder_dialogs;
    std::optional<int> quit_code;
    std::optional<TrayOptions> tray;
    std::map<std::string, std::string> tray_labels;  // item id -> label
    std::vector<std::string> deep_link_schemes;
    std::set<std::string> shortcuts;
    CommandDispatcher dispatcher;
    ShortcutHandler shortcut_handler;
    std::map<std::string, ShortcutHandler> own_shortcut_handlers;
    std::function<void(std::vector<std::string>)> second_instance_handler;
    std::function<void(std::vector<std::string>)> deep_link_handler;

    // ---- firing events as the desktop would ----
    // Asks the window's navigation handler; true when the window then loads the target.
    bool navigate_by_page(std::string_view label, const std::string& url);
    void request_new_window(std::string_view label, const std::string& url);
    void load_page(std::string_view label, const std::string& url);  // started, then finished
    // Delivers the event to the window's handler; a close the handler lets proceed destroys it.
    CloseAction window_event(std::string_view label, WindowEvent event);
    // Sends a page call through the dispatcher like the bridge does after its grant check.
    // Returns the settled outcome, or nullopt while it is not settled (a task: see wait).
    struct CallResult {
        struct Pending;
        bool known = false;  // whether the dispatcher took the call
        std::shared_ptr<Pending> pending;
        // Whether the call has settled by now.
        bool settled() const;
        // Waits until the call settles (tasks) and returns its outcome; a call that does not
        // settle in time gives a rejection saying so.
        ReplyOutcome wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    };
    CallResult invoke(std::string_view label, std::string command,
                      std::variant<nlohmann::ordered_json, std::vector<std::uint8_t>> args);
    // Runs the work posted so far; returns how many ran.
    int run_posted();
    // Lets the time pass for the work posted with a delay: it runs now, in the order of its
    // delays; returns how many ran.
    int run_delayed();

    // ---- Desktop ----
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

    void post(std::function<void()> work) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
    void quit(int exit_code) override;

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

    void set_second_instance_handler(std::function<void(std::vector<std::string> args)> handler) override;
    DesktopResult<void> register_deep_link_schemes(const std::vector<std::string>& schemes) override;
    void set_deep_link_handler(std::function<void(std::vector<std::string> urls)> handler) override;

    DesktopResult<void> enable_autostart() override;
    DesktopResult<void> disable_autostart() override;
    DesktopResult<bool> is_autostart_enabled() const override;

    DesktopResult<void> notify(std::string_view title, std::string_view body) override;
    DesktopResult<void> open_url(std::string_view url) override;

private:
    // Journals the operation and answers its scripted failure, if any.
    DesktopResult<void> record(std::string entry, const std::string& operation) const;
    DesktopResult<Window*> find(std::string_view label, const std::string& operation, std::string entry);
    DesktopResult<const Window*> find(std::string_view label, const std::string& operation, std::string entry) const;
    // Finds the window and applies f to it.
    template <class F>
    DesktopResult<void> change(std::string_view label, const std::string& operation, std::string entry, F f);

    std::map<std::string, Window, std::less<>> m_windows;
    std::map<std::string, std::string> m_failures;
    mutable std::mutex m_mutex;  // guards the journal, events, opened URLs and posted work
    mutable std::vector<std::string> m_journal;
    std::vector<Event> m_events;
    std::vector<std::string> m_opened;
    std::deque<std::function<void()>> m_posted;
    std::multimap<std::chrono::milliseconds, std::function<void()>> m_delayed;  // main thread only
};

}  // namespace qm
