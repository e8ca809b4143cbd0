/*
 * Implements the scripted desktop over in-memory records. Nearly every Desktop operation first
 * goes through record, which appends a journal line and returns any failure scripted with fail;
 * only then does it read or change the window map, the tray fields or the other public members.
 * find and change turn a label into a window or a "no window" error after that journaling, so even
 * a failed lookup leaves its line. The firing methods call the handlers stored in each window's
 * options. Work from post and dialog answers waits until the test calls run_posted, and post_after
 * work waits until run_delayed.
 */
#include "tests/support/desktop/scripted_desktop.h"

#include <condition_variable>

namespace qm {

namespace {

// Puts a space before each part once the text is non-empty, so an empty first part adds no leading
// space, e.g. {"show_window", "main"} gives "show_window main".
std::string join(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (std::string_view part : parts) {
        if (!text.empty())
            text += ' ';
        text += part;
    }
    return text;
}

std::string number_text(double value)
{
    // Whole numbers without a fraction, others as the JSON writer has them.
    nlohmann::ordered_json json = value;
    // For example, 800.0 survives the round trip through long long and gives "800", while 1.5 does
    // not and is written by dump as "1.5".
    if (value == static_cast<double>(static_cast<long long>(value)))
        return std::to_string(static_cast<long long>(value));
    return json.dump();
}

}  // namespace

// The key is the operation name handed to record, not the journal line; a later call replaces the
// text for the same operation.
void ScriptedDesktop::fail(const std::string& operation, std::string error)
{
    m_failures[operation] = std::move(error);
}

void ScriptedDesktop::fail_never(const std::string& operation)
{
    m_failures.erase(operation);
}

// Returns a copy taken under the lock, since quit and open_url may journal from other threads at
// the same time.
std::vector<std::string> ScriptedDesktop::journal() const
{
    std::lock_guard lock(m_mutex);
    return m_journal;
}

void ScriptedDesktop::clear_journal()
{
    std::lock_guard lock(m_mutex);
    m_journal.clear();
}

// Plain lookup with no journal entry. The pointer stays valid until that window is erased by
// destroy_window or by a close that proceeds; nullptr when no window has the label.
ScriptedDesktop::Window* ScriptedDesktop::window(std::string_view label)
{
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : &it->second;
}

std::vector<ScriptedDesktop::Event> ScriptedDesktop::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<std::string> ScriptedDesktop::opened_urls() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

// The entry is journaled before the failure check, so a scripted failure still shows up in the
// journal. The method is const so const queries can journal too, which is why the journal is
// mutable.
DesktopResult<void> ScriptedDesktop::record(std::string entry, const std::string& operation) const
{
    {
        std::lock_guard lock(m_mutex);
        m_journal.push_back(std::move(entry));
    }
    if (auto it = m_failures.find(operation); it != m_failures.end())
        return std::unexpected(it->second);
    return {};
}

DesktopResult<ScriptedDesktop::Window*> ScriptedDesktop::find(std::string_view label, const std::string& operation,
                                                              std::string entry)
{
    // Journals first, then looks up, so a scripted failure wins over a missing window, and a
    // missing window still leaves its journal line.
    if (auto done = record(std::move(entry), operation); !done)
        return std::unexpected(done.error());
    Window* found = window(label);
    if (!found)
        return std::unexpected("no window " + std::string(label));
    return found;
}

// Same order as the non-const overload, for the const queries.
DesktopResult<const ScriptedDesktop::Window*>
ScriptedDesktop::find(std::string_view label, const std::string& operation, std::string entry) const
{
    if (auto done = record(std::move(entry), operation); !done)
        return std::unexpected(done.error());
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return std::unexpected("no window " + std::string(label));
    return &it->second;
}

// ---- firing events ----

bool ScriptedDesktop::navigate_by_page(std::string_view label, const std::string& url)
{
    Window* w = window(label);
    if (!w)
        return false;
    // With no handler, every navigation is allowed.
    bool allowed = !w->options.on_navigation || w->options.on_navigation(url);
    w = window(label);  // the handler may have made or destroyed windows
    if (allowed && w)
        w->url = url;
    return allowed;
}

void ScriptedDesktop::request_new_window(std::string_view label, const std::string& url)
{
    Window* w = window(label);
    // Only the handler is told; no window is made here.
    if (w && w->options.on_new_window)
        w->options.on_new_window(url);
}

void ScriptedDesktop::load_page(std::string_view label, const std::string& url)
{
    Window* w = window(label);
    if (!w)
        return;
    // The URL is stored before the handler hears either event, so the handler already sees the new
    // URL.
    w->url = url;
    if (w->options.on_page_load) {
        w->options.on_page_load(PageLoadEvent::started, url);
        w->options.on_page_load(PageLoadEvent::finished, url);
    }
}

CloseAction ScriptedDesktop::window_event(std::string_view label, WindowEvent event)
{
    Window* w = window(label);
    if (!w)
        return CloseAction::proceed;
    // Focus is updated before the handler runs, so the handler reads the new state.
    if (event == WindowEvent::focus_lost)
        w->focused = false;
    if (event == WindowEvent::focus_gained)
        w->focused = true;
    // Without a handler, a close proceeds.
    CloseAction action = w->options.on_window_event ? w->options.on_window_event(event) : CloseAction::proceed;
    // The window is erased only after its handler has returned, and only for close_requested
    // answered with proceed; any other answer leaves the window in place.
    if (event == WindowEvent::close_requested && action == CloseAction::proceed)
        m_windows.erase(std::string(label));
    return action;
}

// Shared by the reply callback and every copy of CallResult, so the reply can settle after invoke
// has returned, from any thread. outcome stays empty until then.
struct ScriptedDesktop::CallResult::Pending {
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<ReplyOutcome> outcome;
};

ScriptedDesktop::CallResult
ScriptedDesktop::invoke(std::string_view label, std::string command,
                        std::variant<nlohmann::ordered_json, std::vector<std::uint8_t>> args)
{
    CallResult result;
    result.pending = std::make_shared<CallResult::Pending>();
    // The reply captures the shared state rather than the result, and wakes every waiter once it
    // settles.
    Reply reply([pending = result.pending](ReplyOutcome outcome) {
        std::lock_guard lock(pending->mutex);
        pending->outcome = std::move(outcome);
        pending->settled.notify_all();
    });
    Call call{std::move(command), std::move(args), std::string(label), std::move(reply)};
    // An empty dispatcher counts as not knowing the command.
    result.known = dispatcher && dispatcher(call);
    // What the bridge does with a call the dispatcher does not know.
    if (!result.known)
        call.reply.reject("Command " + call.command + " not found");
    return result;
}

bool ScriptedDesktop::CallResult::settled() const
{
    std::lock_guard lock(pending->mutex);
    return pending->outcome.has_value();
}

ReplyOutcome ScriptedDesktop::CallResult::wait(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(pending->mutex);
    // The predicate covers spurious wake-ups, as well as a reply that settled before the wait
    // began.
    if (pending->settled.wait_for(lock, limit, [&] { return pending->outcome.has_value(); }))
        return *pending->outcome;
    // When limit passes without a reply, the outcome carries only this value text.
    ReplyOutcome timed_out;
    timed_out.value = "test: the call did not settle in time";
    return timed_out;
}

int ScriptedDesktop::run_posted()
{
    int ran = 0;
    // Takes one item at a time and releases the lock before running it. Work may therefore post
    // more work, and this same loop runs it before returning, along with anything other threads
    // post meanwhile.
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(m_mutex);
            if (m_posted.empty())
                return ran;
            work = std::move(m_posted.front());
            m_posted.pop_front();
        }
        work();
        ++ran;
    }
}

// ---- windows ----

template <class F>
DesktopResult<void> ScriptedDesktop::change(std::string_view label, const std::string& operation, std::string entry,
                                            F f)
{
    // Errors from find, whether a scripted failure or a missing window, pass through unchanged; f
    // runs only on a found window.
    auto w = find(label, operation, std::move(entry));
    if (!w)
        return std::unexpected(w.error());
    f(**w);
    return {};
}

DesktopResult<void> ScriptedDesktop::create_window(WindowOptions options)
{
    assert_on_main_thread();
    // A duplicate label is journaled too, and the scripted failure is checked before the duplicate
    // test.
    if (auto done = record(join({"create_window", options.label}), "create_window"); !done)
        return done;
    if (m_windows.contains(options.label))
        return std::unexpected("a window labelled " + options.label + " exists");
    Window w;
    w.visible = options.visible;
    // A window starts focused only when it is visible and focus_on_show is set.
    w.focused = options.visible && options.focus_on_show;
    w.url = options.url;
    w.inner_size = options.inner_size;
    // The label is copied before options is moved into the window.
    std::string label = options.label;
    w.options = std::move(options);
    m_windows.emplace(std::move(label), std::move(w));
    return {};
}

bool ScriptedDesktop::has_window(std::string_view label) const
{
    assert_on_main_thread();
    return m_windows.find(label) != m_windows.end();
}

DesktopResult<void> ScriptedDesktop::show_window(std::string_view label)
{
    assert_on_main_thread();
    return change(label, "show_window", join({"show_window", label}), [](Window& w) { w.visible = true; });
}

DesktopResult<void> ScriptedDesktop::hide_window(std::string_view label)
{
    assert_on_main_thread();
    return change(label, "hide_window", join({"hide_window", label}), [](Window& w) {
        w.visible = false;
        w.focused = false;
    });
}

DesktopResult<void> ScriptedDesktop::focus_window(std::string_view label)
{
    assert_on_main_thread();
    return change(label, "focus_window", join({"focus_window", label}), [](Window& w) { w.focused = true; });
}

DesktopResult<void> ScriptedDesktop::unminimize_window(std::string_view label)
{
    assert_on_main_thread();
    return change(label, "unminimize_window", join({"unminimize_window", label}),
                  [](Window& w) { w.minimized = false; });
}

DesktopResult<bool> ScriptedDesktop::is_window_visible(std::string_view label) const
{
    assert_on_main_thread();
    auto w = find(label, "is_window_visible", join({"is_window_visible", label}));
    if (!w)
        return std::unexpected(w.error());
    return (*w)->visible;
}

DesktopResult<void> ScriptedDesktop::set_window_inner_size(std::string_view label, LogicalSize size)
{
    assert_on_main_thread();
    return change(label, "set_window_inner_size",
                  join({"set_window_inner_size", label, number_text(size.width), number_text(size.height)}),
                  [&](Window& w) { w.inner_size = size; });
}

DesktopResult<LogicalSize> ScriptedDesktop::window_inner_size(std::string_view label) const
{
    assert_on_main_thread();
    auto w = find(label, "window_inner_size", join({"window_inner_size", label}));
    if (!w)
        return std::unexpected(w.error());
    return (*w)->inner_size;
}

DesktopResult<PhysicalRect> ScriptedDesktop::window_outer_rect(std::string_view label) const
{
    assert_on_main_thread();
    auto w = find(label, "window_outer_rect", join({"window_outer_rect", label}));
    if (!w)
        return std::unexpected(w.error());
    // Without a monitor the scale is 1. For example, an inner size of 800x600 at scale 1.5 with a
    // 2x30 frame gives 1202x930; the casts drop fractions before the frame is added.
    double scale = monitor ? monitor->scale : 1.0;
    PhysicalRect rect;
    // The position stays at 0,0 until set_window_position has been called.
    if ((*w)->position) {
        rect.x = (*w)->position->x;
        rect.y = (*w)->position->y;
    }
    rect.width = static_cast<int>((*w)->inner_size.width * scale) + frame_width;
    rect.height = static_cast<int>((*w)->inner_size.height * scale) + frame_height;
    return rect;
}

DesktopResult<void> ScriptedDesktop::set_window_position(std::string_view label, int x, int y)
{
    assert_on_main_thread();
    return change(label, "set_window_position",
                  join({"set_window_position", label, std::to_string(x), std::to_string(y)}), [&](Window& w) {
                      // Only x and y of the stored rectangle are read back.
                      w.position = PhysicalRect{x, y, 0, 0};
                  });
}

DesktopResult<std::optional<Monitor>> ScriptedDesktop::window_monitor(std::string_view label) const
{
    assert_on_main_thread();
    auto w = find(label, "window_monitor", join({"window_monitor", label}));
    if (!w)
        return std::unexpected(w.error());
    // Every window reports the same monitor field.
    return monitor;
}

std::optional<Monitor> ScriptedDesktop::primary_monitor() const
{
    assert_on_main_thread();
    return monitor;
}

DesktopResult<void> ScriptedDesktop::navigate_window(std::string_view label, std::string_view url)
{
    assert_on_main_thread();
    return change(label, "navigate_window", join({"navigate_window", label, url}),
                  [&](Window& w) { w.url = std::string(url); });
}

DesktopResult<void> ScriptedDesktop::destroy_window(std::string_view label)
{
    assert_on_main_thread();
    auto w = find(label, "destroy_window", join({"destroy_window", label}));
    if (!w)
        return std::unexpected(w.error());
    // The window is erased only after find succeeded, so a scripted failure keeps the window.
    m_windows.erase(std::string(label));
    return {};
}

DesktopResult<std::string> ScriptedDesktop::window_url(std::string_view label) const
{
    assert_on_main_thread();
    auto w = find(label, "window_url", join({"window_url", label}));
    if (!w)
        return std::unexpected(w.error());
    return (*w)->url;
}

// The script itself is ignored; only the journal entry and the window check happen.
DesktopResult<void> ScriptedDesktop::evaluate_script(std::string_view label, std::string_view)
{
    assert_on_main_thread();
    auto w = find(label, "evaluate_script", join({"evaluate_script", label}));
    if (!w)
        return std::unexpected(w.error());
    return {};
}

// ---- bridge, grants, life ----

void ScriptedDesktop::set_command_dispatcher(CommandDispatcher d)
{
    assert_on_main_thread();
    dispatcher = std::move(d);
}

DesktopResult<void> ScriptedDesktop::add_capability(const Capability& capability)
{
    assert_on_main_thread();
    if (auto done = record(join({"add_capability", capability.identifier}), "add_capability"); !done)
        return done;
    // A repeated capability is appended again, so the list keeps call order.
    capabilities.push_back(capability);
    return {};
}

void ScriptedDesktop::emit_event(std::string_view name, const nlohmann::ordered_json& payload)
{
    // Locked because any thread may emit.
    std::lock_guard lock(m_mutex);
    m_events.push_back(Event{std::string(name), payload});
}

void ScriptedDesktop::post(std::function<void()> work)
{
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(work));
}

void ScriptedDesktop::post_after(std::chrono::milliseconds delay, std::function<void()> work)
{
    assert_on_main_thread();
    // The multimap is ordered by delay, and equal delays keep insertion order, which run_delayed
    // follows.
    m_delayed.emplace(delay, std::move(work));
}

int ScriptedDesktop::run_delayed()
{
    assert_on_main_thread();
    // Takes the whole queue first, so work posted with a delay while these run waits for the next
    // call instead of running now.
    auto due = std::exchange(m_delayed, {});
    for (auto& [delay, work] : due)
        work();
    return static_cast<int>(due.size());
}

void ScriptedDesktop::quit(int exit_code)
{
    (void)record(join({"quit", std::to_string(exit_code)}), "quit");
    quit_code = exit_code;
}

// ---- tray ----

DesktopResult<void> ScriptedDesktop::create_tray(TrayOptions options)
{
    assert_on_main_thread();
    if (auto done = record(join({"create_tray", options.id}), "create_tray"); !done)
        return done;
    // Labels go into tray_labels keyed by item id, skipping separators. Entries from an earlier
    // tray stay in the map.
    for (const TrayMenuItem& item : options.menu) {
        if (!item.separator)
            tray_labels[item.id] = item.label;
    }
    tray = std::move(options);
    return {};
}

DesktopResult<void> ScriptedDesktop::set_tray_icon(std::string_view tray_id, const Image& icon)
{
    assert_on_main_thread();
    if (auto done = record(join({"set_tray_icon", tray_id}), "set_tray_icon"); !done)
        return done;
    // Only the current tray can be changed, and only under its own id.
    if (!tray || tray->id != tray_id)
        return std::unexpected("no tray icon " + std::string(tray_id));
    tray->icon = icon;
    return {};
}

DesktopResult<void> ScriptedDesktop::set_tray_tooltip(std::string_view tray_id, std::string_view tooltip)
{
    assert_on_main_thread();
    if (auto done = record(join({"set_tray_tooltip", tray_id}), "set_tray_tooltip"); !done)
        return done;
    if (!tray || tray->id != tray_id)
        return std::unexpected("no tray icon " + std::string(tray_id));
    tray->tooltip = std::string(tooltip);
    return {};
}

DesktopResult<void> ScriptedDesktop::set_tray_menu_label(std::string_view item_id, std::string_view label)
{
    assert_on_main_thread();
    if (auto done = record(join({"set_tray_menu_label", item_id, label}), "set_tray_menu_label"); !done)
        return done;
    // Only ids seen in a created tray menu can be relabelled.
    if (!tray_labels.contains(std::string(item_id)))
        return std::unexpected("no menu item " + std::string(item_id));
    tray_labels[std::string(item_id)] = std::string(label);
    return {};
}

std::optional<PhysicalRect> ScriptedDesktop::tray_icon_rect() const
{
    assert_on_main_thread();
    return tray_rect;
}

// ---- shortcuts, dialogs ----

void ScriptedDesktop::set_shortcut_handler(ShortcutHandler handler)
{
    assert_on_main_thread();
    shortcut_handler = std::move(handler);
}

DesktopResult<void> ScriptedDesktop::register_shortcut(std::string_view shortcut, ShortcutHandler own_handler)
{
    assert_on_main_thread();
    if (auto done = record(join({"register_shortcut", shortcut}), "register_shortcut"); !done)
        return done;
    shortcuts.insert(std::string(shortcut));
    // An empty own handler leaves any earlier handler for the shortcut in place.
    if (own_handler)
        own_shortcut_handlers[std::string(shortcut)] = std::move(own_handler);
    return {};
}

DesktopResult<void> ScriptedDesktop::unregister_shortcut(std::string_view shortcut)
{
    assert_on_main_thread();
    if (auto done = record(join({"unregister_shortcut", shortcut}), "unregister_shortcut"); !done)
        return done;
    // Removing a shortcut that was never registered is not an error.
    shortcuts.erase(std::string(shortcut));
    own_shortcut_handlers.erase(std::string(shortcut));
    return {};
}

bool ScriptedDesktop::is_shortcut_registered(std::string_view shortcut) const
{
    assert_on_main_thread();
    return shortcuts.contains(std::string(shortcut));
}

void ScriptedDesktop::show_message_dialog(MessageDialog dialog, std::function<void(bool)> on_answer)
{
    assert_on_main_thread();
    (void)record(join({"show_message_dialog", dialog.title}), "show_message_dialog");
    message_dialogs.push_back(std::move(dialog));
    // With no scripted answers left, the dialog answers false.
    bool answer = false;
    if (!message_answers.empty()) {
        answer = message_answers.front();
        message_answers.pop_front();
    }
    // Answers arrive later on the main thread, as with a real dialog.
    post([on_answer = std::move(on_answer), answer] { on_answer(answer); });
}

void ScriptedDesktop::pick_folder(FolderDialog dialog, std::function<void(std::optional<std::string>)> on_answer)
{
    assert_on_main_thread();
    (void)record("pick_folder", "pick_folder");
    folder_dialogs.push_back(std::move(dialog));
    // With no scripted answers left, the answer is nullopt.
    std::optional<std::string> answer;
    if (!folder_answers.empty()) {
        answer = folder_answers.front();
        folder_answers.pop_front();
    }
    // on_answer runs only when the test calls run_posted.
    post([on_answer = std::move(on_answer), answer = std::move(answer)] { on_answer(answer); });
}

// ---- second starts, links, login, notifications, opener ----

void ScriptedDesktop::set_second_instance_handler(std::function<void(std::vector<std::string> args)> handler)
{
    assert_on_main_thread();
    second_instance_handler = std::move(handler);
}

DesktopResult<void> ScriptedDesktop::register_deep_link_schemes(const std::vector<std::string>& schemes)
{
    assert_on_main_thread();
    if (auto done = record("register_deep_link_schemes", "register_deep_link_schemes"); !done)
        return done;
    // Replaces the earlier list rather than adding to it.
    deep_link_schemes = schemes;
    return {};
}

void ScriptedDesktop::set_deep_link_handler(std::function<void(std::vector<std::string> urls)> handler)
{
    assert_on_main_thread();
    deep_link_handler = std::move(handler);
}

DesktopResult<void> ScriptedDesktop::enable_autostart()
{
    assert_on_main_thread();
    if (auto done = record("enable_autostart", "enable_autostart"); !done)
        return done;
    autostart = true;
    return {};
}

DesktopResult<void> ScriptedDesktop::disable_autostart()
{
    assert_on_main_thread();
    if (auto done = record("disable_autostart", "disable_autostart"); !done)
        return done;
    autostart = false;
    return {};
}

DesktopResult<bool> ScriptedDesktop::is_autostart_enabled() const
{
    assert_on_main_thread();
    // Queries are journaled too, so fail can make them fail.
    if (auto done = record("is_autostart_enabled", "is_autostart_enabled"); !done)
        return std::unexpected(done.error());
    return autostart;
}

DesktopResult<void> ScriptedDesktop::notify(std::string_view title, std::string_view body)
{
    assert_on_main_thread();
    if (auto done = record(join({"notify", title}), "notify"); !done)
        return done;
    notifications.emplace_back(std::string(title), std::string(body));
    return {};
}

DesktopResult<void> ScriptedDesktop::open_url(std::string_view url)
{
    // record takes m_mutex itself, so the journaling has to finish before the lock is taken here,
    // or the same thread would lock the mutex twice.
    if (auto done = record(join({"open_url", url}), "open_url"); !done)
        return done;
    std::lock_guard lock(m_mutex);
    m_opened.emplace_back(url);
    return {};
}

}  // namespace qm
