#pragma once
// Stopping the runtime server the launcher started: its process group, then
// whatever of it is left elsewhere through its mark, then the child itself.

#include "core/app_state.h"

namespace larkspur {

// The pending stop of the runtime server, with the handle that tells when the
// process is gone.
PendingStop ollama_stop(const ChildProcess& child);

// Stops the server child (reaped). Its pending stop is registered already and
// removed here. Ends with its "OK" line only when nothing of the child is
// left alive, and adds what is left to PendingStops::left_alive.
void kill_ollama_child(App& app, ChildProcess& child, const PendingStop& stop);

// The shutdown's step for the server: takes it out of OllamaState, registering
// its stop under that lock, and stops it; nothing when the launcher started none.
void stop_ollama_state(App& app);

}  // namespace larkspur
