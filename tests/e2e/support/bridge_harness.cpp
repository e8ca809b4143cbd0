// A test program for the page bridge: the Qt desktop with a few test commands and grants, and
// windows the end-to-end tests drive over remote debugging.
//
// Usage: bridge_harness <main window URL> [--embedded]
// With --embedded the local pages are the program's own embedded page and its policy; with
// QM_HARNESS_BOOT set, "local-1" gets that JSON as the banner page's boot data.
// Windows: "main" (the URL; granted the test commands for the test origin and local pages, and
// the event listen grant), "local-1" (a local page; granted only test_local).
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "config/app_context.h"
#include "config/assets.h"
#include "core/strict_json.h"
#include "desktop/desktop.h"
#include "desktop/qt/qt_desktop.h"

using namespace qm;
using namespace qm::desktop;

namespace {

// "allow-test-echo" allows test_echo; the two event permissions allow listen and unlisten.
std::expected<std::vector<ResolvedPermission>, std::string> resolve(std::string_view identifier)
{
    if (identifier == "core:event:allow-listen")
        return std::vector<ResolvedPermission>{{{"listen"}, {}}};
    if (identifier == "core:event:allow-unlisten")
        return std::vector<ResolvedPermission>{{{"unlisten"}, {}}};
    if (identifier.starts_with("allow-test-")) {
        std::string command = "test_" + std::string(identifier.substr(11));
        for (auto& c : command)
            if (c == '-')
                c = '_';
        return std::vector<ResolvedPermission>{{{command}, {}}};
    }
    return std::unexpected(std::string("unknown permission"));
}

LocalPages local_pages()
{
    LocalPages pages;
    pages.find_asset = [](std::string_view key) -> std::optional<std::string> {
        if (key == "/index.html")
            return "<!doctype html><html><head><title>local</title></head><body><p id='local'>local</p>"
                   "<script>window.inlineRan = true;</script><script src='/ok.js'></script>"
                   "<script type='module' src='/main.js'></script></body></html>";
        if (key == "/ok.js")
            return "window.okRan = true;";
        // Module scripts, as the banner page loads them: one imports the other.
        if (key == "/main.js")
            return "import { answer } from './logic.js'; window.moduleAnswer = answer();";
        if (key == "/logic.js")
            return "export function answer() { return 42; }";
        return std::nullopt;
    };
    pages.policy_for = [](std::string_view) { return std::string("default-src 'self'; script-src 'self'"); };
    return pages;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bridge_harness <url>\n");
        return 2;
    }
    register_local_page_scheme();
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    // The program's own embedded page, served as the program serves it.
    std::optional<config::AppContext> context;
    if (argc > 2 && std::string_view(argv[2]) == "--embedded") {
        auto built = config::build_app_context(config::embedded_page_assets());
        if (!built) {
            std::fprintf(stderr, "configuration: %s\n", built.error().c_str());
            return 3;
        }
        context.emplace(std::move(*built));
    }

    QtDesktopSetup setup;
    setup.profile_dir = std::filesystem::path(qgetenv("HOME").toStdString()) / "profile";
    setup.resolve_permission = resolve;
    setup.local_pages = local_pages();
    if (context) {
        const config::AppContext& ctx = *context;
        setup.local_pages.find_asset = [&ctx](std::string_view key) -> std::optional<std::string> {
            auto bytes = ctx.assets.find_asset(key);
            return bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt;
        };
        setup.local_pages.policy_for = [&ctx](std::string_view key) { return config::page_policy_for(ctx, key); };
    }
    auto desktop = make_qt_desktop(std::move(setup));

    auto added = desktop->add_capability({"site",
                                          {"main"},
                                          true,
                                          {"http://127.0.0.1:47831/*"},
                                          {"allow-test-echo", "allow-test-bytes", "allow-test-later", "allow-test-fail",
                                           "allow-test-emit", "allow-test-throw", "allow-test-window-from-worker",
                                           "core:event:allow-listen", "core:event:allow-unlisten"}});
    auto added_local = desktop->add_capability({"local", {"local-*"}, true, {}, {"allow-test-local"}});
    if (!added || !added_local) {
        std::fprintf(stderr, "capability: %s\n", (!added ? added.error() : added_local.error()).c_str());
        return 3;
    }

    Desktop* d = desktop.get();
    desktop->set_command_dispatcher([d](Call& call) {
        if (call.command == "test_echo") {
            nlohmann::ordered_json answer;
            if (auto* json = std::get_if<nlohmann::ordered_json>(&call.args))
                answer["args"] = *json;
            else
                answer["bytes"] = std::get<std::vector<std::uint8_t>>(call.args);
            answer["window"] = call.window_label;
            call.reply.resolve(std::move(answer));
            return true;
        }
        if (call.command == "test_later") {
            // Answered on the main thread, but only after the call has returned to the page.
            d->post([reply = std::make_shared<Reply>(std::move(call.reply))] { reply->resolve("later"); });
            return true;
        }
        if (call.command == "test_bytes") {
            call.reply.resolve_bytes({0, 1, 2, 255});
            return true;
        }
        if (call.command == "test_local") {
            call.reply.resolve("local");
            return true;
        }
        if (call.command == "test_fail") {
            // A task whose body fails: the reply goes down with it, unanswered.
            std::thread([reply = std::move(call.reply)]() mutable {
                try {
                    auto doomed = std::move(reply);
                    throw std::runtime_error("task failed");
                } catch (const std::exception&) {
                }
            }).detach();
            return true;
        }
        if (call.command == "test_window_from_worker") {
            // A task that touches a window from its worker: the main-thread check ends the
            // program before the window is reached.
            std::thread([d] { (void)d->has_window("main"); }).join();
            call.reply.resolve(nullptr);
            return true;
        }
        if (call.command == "test_throw")
            throw std::runtime_error("dispatcher failed");
        if (call.command == "test_emit") {
            const auto& args = std::get<nlohmann::ordered_json>(call.args);
            d->emit_event(args.value("name", std::string()), args.value("payload", nlohmann::ordered_json()));
            call.reply.resolve(nullptr);
            return true;
        }
        return false;
    });

    WindowOptions main_window;
    main_window.label = "main";
    main_window.url = argv[1];
    main_window.title = "main";
    main_window.inner_size = {800, 600};
    if (auto made = desktop->create_window(main_window); !made) {
        std::fprintf(stderr, "window: %s\n", made.error().c_str());
        return 4;
    }
    WindowOptions local_window;
    local_window.label = "local-1";
    local_window.url = local_page_url("index.html");
    local_window.title = "local";
    local_window.inner_size = {400, 104};
    // Set like the screen-sharing banner: undecorated, on top, everywhere, never focused.
    local_window.decorations = false;
    local_window.always_on_top = true;
    local_window.skip_taskbar = true;
    local_window.all_workspaces = true;
    local_window.focus_on_show = false;
    local_window.resizable = false;
    local_window.closable = false;
    // The banner page's boot data, as the program hands it to a banner window: the JSON text in
    // QM_HARNESS_BOOT, read and written again by the JSON module, becomes the window's init script.
    if (const char* boot = std::getenv("QM_HARNESS_BOOT")) {
        auto value = json::read_json(boot);
        if (!value) {
            std::fprintf(stderr, "boot: %s\n", value.error().message.c_str());
            return 2;
        }
        local_window.init_scripts.push_back("window.__QM_SCREEN__ = " + json::write_compact(*value) + ";");
    }
    // Window events are written one a line to the file named by QM_HARNESS_EVENTS.
    local_window.on_window_event = [](WindowEvent event) {
        static const char* names[] = {"close_requested", "focus_gained", "focus_lost", "destroyed"};
        if (const char* path = std::getenv("QM_HARNESS_EVENTS")) {
            if (FILE* out = std::fopen(path, "a")) {
                std::fprintf(out, "local-1 %s\n", names[static_cast<int>(event)]);
                std::fclose(out);
            }
        }
        return CloseAction::proceed;
    };
    if (auto made = desktop->create_window(local_window); !made) {
        std::fprintf(stderr, "window: %s\n", made.error().c_str());
        return 4;
    }
    int code = app.exec();
    desktop.reset();
    return code;
}
