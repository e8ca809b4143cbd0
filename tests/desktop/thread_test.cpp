// The main-thread check of the Desktop methods: in builds with thread checks (the test build is
// one), a worker that calls a main-thread method ends the program at once, naming the method;
// the methods meant for any thread pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "core/home_thread.h"
#include "tests/support/desktop/scripted_desktop.h"

namespace qm {
namespace {

// Runs the work on a new thread and joins it before returning, so anything the work captures by
// reference is still alive and every call it makes has finished when the caller goes on.
void on_worker(const std::function<void()>& work)
{
    std::thread worker(work);
    worker.join();
}

// Options for a window labelled "main"; the other calls in these tests name that label.
WindowOptions main_window()
{
    WindowOptions options;
    options.label = "main";
    options.url = "https://example.org/";
    return options;
}

TEST(MainThreadCheck, IsBuiltIntoTheTestBuild)
{
    EXPECT_TRUE(thread_checks) << "the test build is configured with QM_THREAD_CHECKS=ON";
}

TEST(MainThreadCheckDeathTest, MainThreadMethodsEndTheProgramOnAWorker)
{
    // Without thread checks no call would end the program, so stopping here spares eleven failing
    // death checks.
    ASSERT_TRUE(thread_checks);
    // The threadsafe style starts the test binary afresh for each death check rather than forking
    // a process that already runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Call {
        const char* name;
        std::function<void(Desktop&)> run;
    };
    const Call calls[] = {
        {"create_window", [](Desktop& d) { (void)d.create_window(main_window()); }},
        {"has_window", [](Desktop& d) { (void)d.has_window("main"); }},
        {"set_window_position", [](Desktop& d) { (void)d.set_window_position("main", 1, 2); }},
        {"add_capability", [](Desktop& d) { (void)d.add_capability(Capability{}); }},
        {"set_tray_tooltip", [](Desktop& d) { (void)d.set_tray_tooltip("main", "tip"); }},
        {"register_shortcut", [](Desktop& d) { (void)d.register_shortcut("Alt+Space", {}); }},
        {"show_message_dialog", [](Desktop& d) { d.show_message_dialog(MessageDialog{}, [](bool) {}); }},
        {"pick_folder", [](Desktop& d) { d.pick_folder(FolderDialog{}, [](std::optional<std::string>) {}); }},
        {"set_second_instance_handler", [](Desktop& d) { d.set_second_instance_handler({}); }},
        {"is_autostart_enabled", [](Desktop& d) { (void)d.is_autostart_enabled(); }},
        {"notify", [](Desktop& d) { (void)d.notify("title", "body"); }},
    };
    for (const Call& call : calls) {
        // The desktop is made inside the death statement, on the child's own main thread, so only
        // the worker's call is off its home thread; the expected message must name the method, and
        // a failure reports which one.
        EXPECT_DEATH(
            {
                ScriptedDesktop desktop;
                on_worker([&] { call.run(desktop); });
            },
            std::string("ScriptedDesktop::") + call.name + ".* called off its home thread")
            << call.name;
    }
}

TEST(MainThreadCheck, AnyThreadMethodsPassOnAWorker)
{
    ScriptedDesktop desktop;
    on_worker([&] {
        desktop.post([] {});
        desktop.emit_event("code-out", {{"id", "1"}});
        EXPECT_TRUE(desktop.open_url("https://example.org/"));
        desktop.quit(0);
    });
    // The task posted from the worker runs only here, on the main thread, and the count of one
    // shows it ran once.
    EXPECT_EQ(desktop.run_posted(), 1);
    EXPECT_EQ(desktop.events().size(), 1u);
    EXPECT_EQ(desktop.opened_urls().size(), 1u);
    EXPECT_EQ(desktop.quit_code, 0);
    // The thread that made the desktop is its main thread.
    EXPECT_TRUE(desktop.create_window(main_window()));
    EXPECT_TRUE(desktop.has_window("main"));
}

}  // namespace
}  // namespace qm
