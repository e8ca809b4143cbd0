#pragma once
// Builds and runs the Qt application for start-up: the single-instance claim (a second start
// hands its arguments to the first instance and ends), the local page scheme, the QApplication,
// the Qt desktop made from the configuration, the start-up plan's services and set-up step, and
// the event loop.
//
// Threads: main thread; returns when the event loop ends.
#include <expected>
#include <string>

#include "desktop/application_plan.h"

namespace qm::desktop {

// 0 for a second start that handed over its arguments, or the failure of the set-up step.
// When the event loop of the first instance ends, the program ends there: the desktop is shut
// down, the children are killed, and the process exits with the loop's code without returning
// (worker threads may still be running). argc and argv must outlive the call.
std::expected<int, std::string> run_qt_application(int& argc, char** argv, const ApplicationPlan& plan);

}  // namespace qm::desktop
