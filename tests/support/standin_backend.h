#pragma once
// The stand-in backend (tests/fixtures/backend.cpp) and the stand-in runtime
// (tests/fixtures/ollama.cpp) of the build tree, and starting the backend as
// a real sidecar child.

#include <cstdint>
#include <string>

#include "platform/process.h"

namespace larkspur::testing {

// BUILD/backend, built beside the launcher.
std::string standin_backend_path();

// BUILD/fixtures/ollama, the stand-in runtime.
std::string standin_runtime_path();

// Spawns the stand-in with PORT and the given knobs; a failure ends the test run.
SidecarSpawn spawn_standin(uint16_t port, const EnvVars& knobs = {});

}  // namespace larkspur::testing
