#pragma once
// Run events and the one orderly stop.

#include <string_view>

#include "core/app_state.h"
#include "platform/shell.h"

namespace larkspur {

void on_run_event(App& app, RunEvent& event);
void shutdown_app(App& app, std::string_view reason);

}  // namespace larkspur
