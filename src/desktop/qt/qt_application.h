#pragma once
// Builds and runs the Qt application for start-up, in two steps. First the single-instance
// claim: a second start hands its arguments to the first instance and builds nothing more. Then,
// for the first instance, the local page scheme, the QApplication, the Qt desktop made from the
// configuration, the start-up plan's services and set-up step, and the event loop.
//
// Threads: main thread; returns when the event loop ends.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "desktop/application_plan.h"

namespace qm::desktop {

class QtSingleInstance;

class QtApplication {
public:
    QtApplication();
    ~QtApplication();

    // True when another instance holds the single-instance claim: the arguments (program path
    // first) have been handed to it, or its failure logged, and this start ends with 0. False for
    // the first instance, which keeps the claim for run().
    bool hand_over_to_first(const std::vector<std::string>& args);

    // The failure of the set-up step. When the event loop of the first instance ends, the
    // program ends there: the desktop is shut down, the children are killed, and the process
    // exits with the loop's code without returning (worker threads may still be running). argc
    // and argv must outlive the call.
    std::expected<int, std::string> run(int& argc, char** argv, const ApplicationPlan& plan);

private:
    std::unique_ptr<QtSingleInstance> m_instance;
};

}  // namespace qm::desktop
