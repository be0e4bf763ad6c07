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

// A line for the stand-in's STANDIN_SHELL_CHILD: a chain of shells four deep
// above a `sleep`, every link ignoring TERM and, whenever its child ends,
// starting a new chain as deep in its place; and the sleep's command line,
// which shows once every link ignores TERM.
inline constexpr const char* kRespawningChainLeaf = "sleep 1100";
inline constexpr const char* kRespawningChain =
    "export FULL=3 DEPTH=3 LINK='trap \"\" TERM; next=$((DEPTH - 1)); while :; do "
    "if [ \"$next\" -ge 0 ]; then DEPTH=$next sh -c \"$LINK\"; else sleep 1100; fi; next=$FULL; done'; "
    "exec sh -c \"$LINK\"";

// Spawns the stand-in with PORT and the given knobs; a failure ends the test run.
SidecarSpawn spawn_standin(uint16_t port, const EnvVars& knobs = {});

}  // namespace larkspur::testing
