#pragma once
// The setup hook: port choice, the backend sidecar, its output relay, and the
// start of the worker threads.

#include <cstdint>
#include <string>

#include "core/app_state.h"

namespace larkspur {

inline constexpr uint16_t kBackendPorts[] = {7860, 7861, 7862, 7863};

// Name of the variable that tells the backend it runs under the launcher.
inline constexpr const char* kLauncherMarkerVar = "LARKSPUR_DESKTOP";

void setup_hook(App& app);
// The same with the sidecar's path (or why it could not be found) given.
void setup_hook(App& app, const Result<std::string>& sidecar);

// The eight variables the backend gets over the launcher's environment, in order.
EnvVars backend_environment(uint16_t port, const std::string& model);

// The first candidate port that can be bound on 127.0.0.1, else one the
// system assigns, else 7860.
uint16_t choose_backend_port();

// Spawns the backend found at `path` and hands it to BackendState with its
// relay task. False only when a shutdown began during the spawn: the new child
// is then stopped here and the worker threads must not start. A missing or
// unstartable backend is published as a warning, and the threads start all
// the same.
bool start_backend(App& app, const Result<std::string>& path, uint16_t port, const EnvVars& env);

void sidecar_event_loop(App& app, ChildEventStream events, uint16_t port);

}  // namespace larkspur
