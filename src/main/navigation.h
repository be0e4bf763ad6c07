#pragma once
// Moving window "main" to the backend, and the page commands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "platform/shell.h"

namespace larkspur {

void backend_health_watchdog(App& app, uint16_t port);
Status open_splash_on_backend(App& app, uint16_t port);
void splash_navigation_step(App& app, const std::string& address);
Status navigate_main(App& app, std::string_view address);
// Whether window "main" exists; the shell addresses it by its label.
bool get_main_window(App& app);

// Nothing for a name that is not one of the launcher's four commands.
std::optional<CommandReply> app_command_handler(App& app, std::string_view name);

}  // namespace larkspur
