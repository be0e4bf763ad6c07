#include "main/app_main.h"

#include <pthread.h>

#include <optional>

#include "context/app_context.h"
#include "core/app_state.h"
#include "core/config.h"
#include "main/navigation.h"
#include "main/run_events.h"
#include "main/sidecar.h"
#include "platform/fatal.h"
#include "platform/shell.h"

namespace larkspur {
namespace {

struct ContextThread {
  AssetTable assets;
  std::optional<AppContext> context;
};

void* run_context_thread(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  job->context.emplace(context_thread_body(job->assets));
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_context_on_thread(AssetTable assets) {
  ContextThread job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, run_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fatal("unable to create thread with 8MiB stack", errno_text(err));
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

void app_main() {
  // The managed values, registered in their order with their first values;
  // they live until the process ends.
  static App app;

  AppContext context = build_context_on_thread(embedded_assets());

  ShellHooks hooks;
  hooks.command_handler = [](std::string_view name) { return app_command_handler(app, name); };
  hooks.setup = [] { setup_hook(app); };
  hooks.on_run_event = [](RunEvent& event) { on_run_event(app, event); };

  // The web engine's files too lie below the data folder, with everything else of the launcher's.
  const WebEngineFolders web_engine{data_dir() / "webkit" / "data", data_dir() / "webkit" / "cache"};
  auto shell = build_shell(std::move(context), std::move(hooks), web_engine);
  if (!shell) fatal("error al construir la app de escritorio", shell.error());
  app.shell = shell->get();
  run_shell(std::move(*shell));
}

}  // namespace larkspur
