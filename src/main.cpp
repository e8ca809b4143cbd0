// Quillomere Desktop: start-up only.
#include <string>
#include <vector>

#include "platform/desktop/qt/qt_application.h"
#include "shell/startup.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    return qm::run_application(args, [&argc, argv](const qm::ApplicationPlan& plan) {
        return qm::desktop::run_qt_application(argc, argv, plan);
    });
}
