#include "support/standin_backend.h"

#include "platform/fatal.h"

namespace larkspur::testing {

std::string standin_backend_path() { return std::string(LARKSPUR_BINARY_DIR) + "/backend"; }

std::string standin_runtime_path() { return std::string(LARKSPUR_BINARY_DIR) + "/fixtures/ollama"; }

SidecarSpawn spawn_standin(uint16_t port, const EnvVars& knobs) {
  EnvVars env{{"PORT", std::to_string(port)}};
  // PORT comes first and the knobs follow in their given order.
  env.insert(env.end(), knobs.begin(), knobs.end());
  Result<std::string> mark = new_owner_mark();
  // Either failure ends the test run instead of returning an error to the caller.
  if (!mark) fatal("cannot draw an owner mark", mark.error());
  auto spawned = spawn_sidecar(standin_backend_path(), env, *mark);
  if (!spawned) fatal("cannot start the stand-in backend", spawned.error());
  return std::move(spawned).value();
}

}  // namespace larkspur::testing
