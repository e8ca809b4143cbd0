#pragma once
// The application handle: everything the shell and the subsystems need from the desktop (windows
// with web pages, the page bridge and its grants, events to pages, tray, shortcuts, dialogs,
// second starts, deep links, start at login, notifications, the system opener, the main thread).
//
// Threads: a Desktop lives on the main thread (the thread that runs the event loop). Unless a
// method says "any thread", call it on the main thread only; from a worker, wrap the call in
// post(). Handlers given to a Desktop are called on the main thread. Reply objects may be
// settled from any thread. The main thread is the one that made the Desktop; in builds with
// thread checks (debug builds and the test build), a main-thread method called on any other
// thread ends the program at once, naming the method.
//
// Ownership: the Desktop owns its windows, the tray icon and every handler given to it. It is
// created once by start-up and lives until the program ends.
//
// Plain C++ only: no Qt type appears here, so the shell's logic can be driven by a scripted
// implementation in tests.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/home_thread.h"

namespace qm {

// A failure of a desktop operation, as a text that can be logged or handed to a page.
using DesktopError = std::string;
template <typename T> using DesktopResult = std::expected<T, DesktopError>;

// The error of a facility this build does not offer.
inline constexpr std::string_view unsupported_error = "unsupported";

// The program's own pages (the embedded assets) are served under this scheme and host:
// "qm-local://localhost/index.html".
inline constexpr std::string_view local_page_scheme = "qm-local";
inline constexpr std::string_view local_page_host = "localhost";
std::string local_page_url(std::string_view asset_name);

// ---- geometry --------------------------------------------------------------------------------

// A size in logical pixels (scaled by the monitor's scale factor on screen).
struct LogicalSize {
    double width = 0;
    double height = 0;
};

// A rectangle in physical pixels of the virtual screen.
struct PhysicalRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct Monitor {
    PhysicalRect rect;  // the whole monitor
    PhysicalRect work_area;  // the monitor without panels and docks
    double scale = 1.0;
};

// ---- windows ---------------------------------------------------------------------------------

enum class PageLoadEvent { started, finished };

enum class WindowEvent { close_requested, focus_gained, focus_lost, destroyed };

// What a window-event handler wants done with a close request (ignored for other events).
enum class CloseAction { proceed, prevent };

// Navigation handler: called for every navigation of the window's top frame (never for
// sub-frames) before it starts; true lets it go on. Targets are absolute URL texts.
using NavigationHandler = std::function<bool(const std::string& url)>;
// New-window handler: a page asked to open a window; no web-view window is ever created for it.
using NewWindowHandler = std::function<void(const std::string& url)>;
using PageLoadHandler = std::function<void(PageLoadEvent event, const std::string& url)>;
using WindowEventHandler = std::function<CloseAction(WindowEvent event)>;

struct WindowOptions {
    std::string label;
    std::string url;  // absolute; the program's own pages by local_page_url()
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    bool visible = true;
    bool focus_on_show = true;  // false: neither the window nor its page takes focus
    bool decorations = true;  // title bar and frame
    bool resizable = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool closable = true;  // false: the window manager's close does nothing
    bool minimizable = true;
    bool maximizable = true;
    bool all_workspaces = false;  // shown on every virtual desktop
    bool shadow = true;  // drop shadow of an undecorated window, where supported
    // Scripts run in the top frame's main world at document creation, before the page's own
    // scripts, in this order.
    std::vector<std::string> init_scripts;
    NavigationHandler on_navigation;  // unset: every navigation is allowed
    NewWindowHandler on_new_window;  // unset: new-window requests are refused silently
    PageLoadHandler on_page_load;
    WindowEventHandler on_window_event;
};

// ---- the page bridge -------------------------------------------------------------------------

// The text a call is rejected with when its reply object was dropped without an answer (its
// task failed or ended early).
inline constexpr std::string_view unanswered_call_text = "the command ended without an answer";

// How a call was settled; handed to the sink of a Reply exactly once.
struct ReplyOutcome {
    enum class Kind { resolved_json, resolved_bytes, rejected };
    Kind kind = Kind::rejected;
    nlohmann::ordered_json value;  // resolved_json: the value; rejected: a JSON string
    std::vector<std::uint8_t> bytes;  // resolved_bytes: delivered to the page as an ArrayBuffer
};

// The answer channel of one call. Move-only; settles exactly once: the first of resolve,
// resolve_bytes or reject wins and later ones do nothing; destroying a reply that was never
// settled rejects the call with unanswered_call_text. Any thread.
class Reply {
public:
    using Sink = std::function<void(ReplyOutcome)>;
    explicit Reply(Sink sink);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(nlohmann::ordered_json value);
    void resolve_bytes(std::vector<std::uint8_t> bytes);
    // The page's promise is rejected with the text as a JSON string.
    void reject(std::string text);
    bool settled() const;

private:
    void settle(ReplyOutcome outcome);
    struct State;
    std::shared_ptr<State> m_state;
};

// One page call that passed the grant check. args holds the JSON arguments, or the raw bytes
// when the page sent an ArrayBuffer or typed array.
struct Call {
    std::string command;
    std::variant<nlohmann::ordered_json, std::vector<std::uint8_t>> args;
    std::string window_label;
    Reply reply;
};

// The command dispatcher: true when it took the call (it then owns call.reply and must settle
// it, at once or from a task); false when it does not know the command, and the bridge rejects
// the call with "Command {} not found".
using CommandDispatcher = std::function<bool(Call& call)>;

// A grant: the windows (label patterns, '*' matching any run of characters) and page origins it
// covers, and the permission identifiers it names. The identifiers are resolved through the
// configuration's command authority when the capability is added.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    bool local_pages = false;  // the program's own pages (local_page_scheme)
    std::vector<std::string> remote_urls;  // "<origin>/*", or "<origin>/<path with * globs>"
    std::vector<std::string> permissions;
};

// ---- tray ------------------------------------------------------------------------------------

struct Image {
    enum class Format { png, rgba };
    Format format = Format::png;
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;  // rgba only
    std::uint32_t height = 0;  // rgba only
};

struct TrayMenuItem {
    std::string id;  // empty for a separator
    std::string label;
    bool separator = false;
};

struct TrayEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class ButtonState { up, down };
    Kind kind = Kind::click;
    Button button = Button::left;
    ButtonState state = ButtonState::up;
    std::optional<PhysicalRect> icon_rect;  // the icon's place, when the event carries it
};

struct TrayOptions {
    std::string id;
    Image icon;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;  // false: the menu opens on the right button only
    std::function<void(const TrayEvent&)> on_icon_event;
    std::function<void(const std::string& item_id)> on_menu_event;
};

// ---- shortcuts, dialogs --------------------------------------------------------------------

enum class ShortcutState { pressed, released };
// The shortcut text as registered ("Alt+Space", "Ctrl+Alt+Shift+S").
using ShortcutHandler = std::function<void(const std::string& shortcut, ShortcutState state)>;

struct MessageDialog {
    enum class Kind { info, warning, error };
    Kind kind = Kind::info;
    std::string title;
    std::string text;
    std::string ok_label;  // the confirming button
    std::optional<std::string> cancel_label;  // absent: a single button
    std::optional<std::string> parent_label;  // a window label; absent or missing: no parent
};

struct FolderDialog {
    std::optional<std::string> title;
    std::optional<std::string> parent_label;
};

// ---- the handle ------------------------------------------------------------------------------

class Desktop {
public:
    virtual ~Desktop() = default;

    // -- windows (main thread) --
    virtual DesktopResult<void> create_window(WindowOptions options) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual DesktopResult<void> show_window(std::string_view label) = 0;
    virtual DesktopResult<void> hide_window(std::string_view label) = 0;
    virtual DesktopResult<void> focus_window(std::string_view label) = 0;
    virtual DesktopResult<void> unminimize_window(std::string_view label) = 0;
    virtual DesktopResult<bool> is_window_visible(std::string_view label) const = 0;
    virtual DesktopResult<void> set_window_inner_size(std::string_view label, LogicalSize size) = 0;
    virtual DesktopResult<LogicalSize> window_inner_size(std::string_view label) const = 0;
    // Outer frame (with decorations) in physical pixels.
    virtual DesktopResult<PhysicalRect> window_outer_rect(std::string_view label) const = 0;
    // Moves the outer top-left corner, in physical pixels.
    virtual DesktopResult<void> set_window_position(std::string_view label, int x, int y) = 0;
    // The monitor that holds the window; nullopt when none can be told.
    virtual DesktopResult<std::optional<Monitor>> window_monitor(std::string_view label) const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    virtual DesktopResult<void> navigate_window(std::string_view label, std::string_view url) = 0;
    // Closes and destroys the window (its handler sees destroyed, not close_requested).
    virtual DesktopResult<void> destroy_window(std::string_view label) = 0;
    // The URL of the window's top frame.
    virtual DesktopResult<std::string> window_url(std::string_view label) const = 0;
    // Runs a script in the window's top frame without waiting for its result.
    virtual DesktopResult<void> evaluate_script(std::string_view label, std::string_view script) = 0;

    // -- bridge and grants (main thread) --
    virtual void set_command_dispatcher(CommandDispatcher dispatcher) = 0;
    virtual DesktopResult<void> add_capability(const Capability& capability) = 0;
    // Delivers an event to every page that listens to it and whose window and origin hold the
    // listen grant. Any thread.
    virtual void emit_event(std::string_view name, const nlohmann::ordered_json& payload) = 0;

    // -- main thread and life (any thread) --
    // Whether the calling thread is the main thread.
    bool is_main_thread() const { return m_main_thread.is_current(); }
    // Runs the work on the main thread soon; it is dropped when the program is ending.
    virtual void post(std::function<void()> work) = 0;
    // Runs the work on the main thread once the delay has passed, unless the program is ending
    // by then. Main thread.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // Ends the event loop; the process ends with the code. From a worker the end goes through
    // the main thread's queue.
    virtual void quit(int exit_code) = 0;

    // -- tray (main thread) --
    virtual DesktopResult<void> create_tray(TrayOptions options) = 0;
    virtual DesktopResult<void> set_tray_icon(std::string_view tray_id, const Image& icon) = 0;
    virtual DesktopResult<void> set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) = 0;
    virtual DesktopResult<void> set_tray_menu_label(std::string_view item_id, std::string_view label) = 0;
    // The tray icon's place as last learnt from its events (or the system); nullopt until known.
    virtual std::optional<PhysicalRect> tray_icon_rect() const = 0;

    // -- global shortcuts (main thread); a combination held by another program: "taken" --
    virtual void set_shortcut_handler(ShortcutHandler handler) = 0;
    virtual DesktopResult<void> register_shortcut(std::string_view shortcut, ShortcutHandler own_handler) = 0;
    virtual DesktopResult<void> unregister_shortcut(std::string_view shortcut) = 0;
    virtual bool is_shortcut_registered(std::string_view shortcut) const = 0;

    // -- dialogs (main thread; the answer arrives later on the main thread, exactly once) --
    // The answer is true only when the confirming button was chosen.
    virtual void show_message_dialog(MessageDialog dialog, std::function<void(bool)> on_answer) = 0;
    // The chosen folder, or nullopt when the user cancelled.
    virtual void pick_folder(FolderDialog dialog, std::function<void(std::optional<std::string>)> on_answer) = 0;

    // -- second starts and deep links (main thread) --
    // Called with the full argument list (program path first) of every later start, after the
    // deep-link handler has seen the start's link (when it carries one).
    virtual void set_second_instance_handler(std::function<void(std::vector<std::string> args)> handler) = 0;
    // Registers the program with the system as the handler of the schemes.
    virtual DesktopResult<void> register_deep_link_schemes(const std::vector<std::string>& schemes) = 0;
    // Called with the link of a later start whose one argument after the program path is a URL
    // of a registered scheme.
    virtual void set_deep_link_handler(std::function<void(std::vector<std::string> urls)> handler) = 0;

    // -- start at login (the launch argument is "--autostart"; the state is read back) --
    virtual DesktopResult<void> enable_autostart() = 0;
    virtual DesktopResult<void> disable_autostart() = 0;
    virtual DesktopResult<bool> is_autostart_enabled() const = 0;

    // -- notifications and the system opener --
    virtual DesktopResult<void> notify(std::string_view title, std::string_view body) = 0;
    // Opens a URL with the system's default handler. Any thread.
    virtual DesktopResult<void> open_url(std::string_view url) = 0;

protected:
    // The first statement of every main-thread method of an implementation: in builds with
    // thread checks, a call on any thread but the one that made this Desktop ends the program.
    void assert_on_main_thread(const std::source_location& where = std::source_location::current()) const
    {
        m_main_thread.assert_here(where);
    }

private:
    HomeThread m_main_thread;
};

}  // namespace qm
