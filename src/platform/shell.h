#pragma once
// The narrow interface between the launcher's logic and the desktop shell
// (GTK + WebKitGTK in src/shell; a recording fake beside the tests).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace larkspur {

struct AppContext;

inline constexpr std::string_view kMainWindow = "main";

struct RunEvent {
  // DisplayLost: the connection to the display is gone; once the handler has
  // returned, the process ends with status 1.
  enum class Kind { Exit, ExitRequested, CloseRequested, Destroyed, DisplayLost };
  Kind kind;
  std::string window;         // the window's label, for CloseRequested and Destroyed
  bool refuse_close = false;  // set by the handler to keep the window open (CloseRequested)
};

// A launcher command's answer to the page: the JSON text of its value, or an error text.
struct CommandReply {
  bool ok = true;
  std::string value;  // JSON text when ok ("null" for nothing), else the error text

  static CommandReply json(std::string value_json) { return {true, std::move(value_json)}; }
  static CommandReply nothing() { return {true, "null"}; }
  static CommandReply error(std::string text) { return {false, std::move(text)}; }
};

struct ShellHooks {
  // Runs on the main thread for each admitted launcher command; nothing means
  // "not handled" and the shell answers "Command {} not found".
  std::function<std::optional<CommandReply>(std::string_view name)> command_handler;
  // Runs once on the main thread, after window "main" exists.
  std::function<void()> setup;
  // Runs on the main thread for each run event.
  std::function<void(RunEvent&)> on_run_event;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the step at once when called on the main thread, else queues it for
  // the event loop; an error when the loop is gone.
  virtual Status run_on_main_thread(std::function<void()> step) = 0;

  // Sends the event with its JSON payload to every page that listens for it;
  // the pages receive the events in the order of the calls, whatever threads
  // made them. The first failed delivery ends the delivery and is returned.
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;

  // Window operations by label (main thread only).
  virtual bool has_window(std::string_view label) = 0;
  virtual void navigate(std::string_view label, std::string_view url) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;

  // Asks the event loop to end with this code; ends the process at once with
  // it when the loop is gone.
  virtual void exit(int code) = 0;
};

// Where the web engine keeps what it stores: the sites' data (local storage,
// HSTS and the like) and its caches. The caller chooses; left to itself the
// engine would write below the user's XDG folders, under the program's name.
struct WebEngineFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// The real shell: builds it from the context (window "main" is created when
// the loop starts, then `setup` runs), then runs the loop on the calling
// thread until the process ends.
Result<std::unique_ptr<Shell>> build_shell(AppContext context, ShellHooks hooks, const WebEngineFolders& folders);
[[noreturn]] void run_shell(std::unique_ptr<Shell> shell);

}  // namespace larkspur
