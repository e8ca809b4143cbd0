#pragma once
// What start-up hands to the desktop framework: the compiled-in configuration, the permission
// resolver of the grant table, and the steps the framework runs once the application exists.
// Built on the main thread before the application; read there only.
#include <expected>
#include <functional>
#include <string>

#include "config/app_context.h"
#include "desktop/desktop.h"
#include "desktop/grants.h"

namespace qm {

// What start-up hands to the desktop framework.
struct ApplicationPlan {
    // The compiled-in configuration; the framework serves the local pages from it. Lives until
    // the process ends.
    const config::AppContext* context = nullptr;
    // Resolves the permission identifiers of the windows' capabilities for the grant table.
    desktop::PermissionResolver resolve_permission;
    // Installs the platform services' handlers and the command dispatcher, in start-up's order.
    std::function<void(Desktop&)> register_services;
    // The set-up step; runs once, before the event loop.
    std::function<std::expected<void, std::string>(Desktop&)> setup;
};

}  // namespace qm
