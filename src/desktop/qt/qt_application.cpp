#include "desktop/qt/qt_application.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "config/build_settings.h"
#include "core/debug_log.h"
#include "desktop/qt/qt_desktop.h"
#include "desktop/qt/qt_local_pages.h"
#include "desktop/qt/qt_single_instance.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace qm::desktop {

namespace {

LocalPages local_pages(const config::AppContext& context)
{
    LocalPages pages;
    pages.find_asset = [&context](std::string_view key) -> std::optional<std::string> {
        auto bytes = context.assets.find_asset(key);
        if (!bytes)
            return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    };
    pages.policy_for = [&context](std::string_view key) { return config::page_policy_for(context, key); };
    return pages;
}

std::string working_folder()
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::current_path(error);
    return error ? std::string() : folder.string();
}

// The QApplication and the Qt desktop, from set-up to the end of the event loop. The desktop is
// shut down, not destroyed: worker threads (command tasks, program readers, the update timer)
// still hold it and may post to it until the process ends.
std::expected<int, std::string> run_event_loop(int& argc, char** argv, const ApplicationPlan& plan,
                                               std::unique_ptr<QtSingleInstance> instance)
{
    register_local_page_scheme();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    QtDesktopSetup setup;
    if (auto data_dir = platform::resolve_app_data_dir())
        setup.profile_dir = *data_dir / "webview";
    setup.resolve_permission = plan.resolve_permission;
    setup.local_pages = local_pages(*plan.context);
    setup.single_instance = std::move(instance);
    Desktop* desktop = make_qt_desktop(std::move(setup)).release();

    plan.register_services(*desktop);
    auto ready = plan.setup(*desktop);
    int code = ready ? QApplication::exec() : 0;
    shut_down_qt_desktop(*desktop);
    if (!ready)
        return std::unexpected(ready.error());
    return code;
}

// Ends the process with the event loop's code. The children go first; then the process ends at
// once, without running destructors of objects that worker threads may still be using.
[[noreturn]] void end_process(int code)
{
    platform::kill_all_children();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

QtApplication::QtApplication() = default;
QtApplication::~QtApplication() = default;

bool QtApplication::hand_over_to_first(const std::vector<std::string>& args)
{
    // One instance per user: a later start hands its arguments over and ends with code 0.
    auto instance = std::make_unique<QtSingleInstance>(build::app_identifier);
    auto first = instance->claim();
    if (!first) {
        // Without the lock the program still runs, only without second-start hand-over.
        write_debug_line("single instance: " + first.error());
        return false;
    }
    if (*first) {
        m_instance = std::move(instance);
        return false;
    }
    if (auto sent = instance->send_to_first(args, working_folder()); !sent)
        write_debug_line("second start not handed over: " + sent.error());
    return true;
}

std::expected<int, std::string> QtApplication::run(int& argc, char** argv, const ApplicationPlan& plan)
{
    auto ran = run_event_loop(argc, argv, plan, std::move(m_instance));
    if (!ran)
        return ran;
    end_process(*ran);
}

}  // namespace qm::desktop
