// Quillomere Desktop: start-up only.
#include <string>
#include <vector>

#include "desktop/qt/qt_application.h"
#include "platform/x11.h"
#include "shell/startup.h"

int main(int argc, char** argv)
{
    // Before Qt or anything else opens a display: the screen-sharing threads use connections of
    // their own.
    qm::platform::init_x11_threads();
    std::vector<std::string> args(argv, argv + argc);
    qm::desktop::QtApplication application;
    return qm::run_application(
        args, [&application](const std::vector<std::string>& all) { return application.hand_over_to_first(all); },
        [&application, &argc, argv](const qm::ApplicationPlan& plan) { return application.run(argc, argv, plan); });
}
