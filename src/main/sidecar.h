#pragma once
// The setup hook: port choice, the backend sidecar, its output relay, and the
// start of the worker threads.

#include <cstdint>

#include "main/app_state.h"

namespace larkspur {

inline constexpr uint16_t kBackendPorts[] = {7860, 7861, 7862, 7863};

// Name of the variable that tells the backend it runs under the launcher.
inline constexpr const char* kLauncherMarkerVar = "LARKSPUR_DESKTOP";

void setup_hook(App& app);

// The first candidate port that can be bound on 127.0.0.1, else one the
// system assigns, else 7860.
uint16_t choose_backend_port();

void sidecar_event_loop(App& app, ChildEventStream events, uint16_t port);

}  // namespace larkspur
