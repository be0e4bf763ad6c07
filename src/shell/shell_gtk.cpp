// The desktop shell on GTK 3 + WebKitGTK 4.1: the event loop on the main
// thread, window "main" with its web view, the embedded files under the shell's
// own scheme, the script bridge with its command check, and the run events.

#include <X11/Xlib.h>
// Xlib's macros for its own types; the launcher's Status keeps its meaning.
#undef Status
#undef Bool
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.h"
#include "context/bridge_message.h"
#include "context/bridge_scripts.h"
#include "context/permissions.h"
#include "platform/hex.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "shell/bridge_reader.h"

namespace larkspur {
namespace {

using nlohmann::json;

// Granted commands of the app group that are constants of the build.
constexpr std::string_view kAppQueries[] = {"plugin:app|name", "plugin:app|version", "plugin:app|identifier",
                                            "plugin:app|shell_version", "plugin:app|bundle_type",
                                            "plugin:app|supports_multiple_windows"};

// Builds the success shape the bridge script reads, `{"ok":true,"value":...}`; handle_message
// later adds the message's id, and failures take the `refusal` shape instead.
json ok_value(json value) { return {{"ok", true}, {"value", std::move(value)}}; }

// Declared early because each Page points back to its shell, which lets the static GTK and WebKit
// callbacks reach the shell from the Page they are given.
class GtkShell;

// One event on its way to the pages; `window` limits it to one window.
struct Delivery {
  // The name the pages' listeners are registered under; deliver only reaches pages with at least
  // one listener id for exactly this name.
  std::string event;
  // JSON text, not a value: deliver passes it to the page as a JSON string, so the receiver gets
  // the text and must parse it itself.
  std::string payload_json;
  // Empty sends the event to every open window; a label limits it to windows with that label.
  std::optional<std::string> window;
};

// One record per created window, held by unique_ptr in pages_ and never erased, so its address
// stays valid as the user data of every signal connected with it.
struct Page {
  GtkShell* shell = nullptr;
  bool closed = false;  // the window is destroyed; the record stays for late signals
  std::string window_label;
  std::string webview_label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // `std::less<>` lets the map be searched with the event name without building a key; ids come
  // from the shell's single counter, so no two pages ever share one.
  std::map<std::string, std::set<uint64_t>, std::less<>> listeners;  // event -> listener ids
};

class GtkShell final : public Shell {
 public:
  // key_ is copied from `key` before `key` is moved into reader_, which holds only because key_ is
  // declared before reader_; main_thread_ records the constructing thread, which build_shell makes
  // the thread that initialised GTK.
  GtkShell(AppContext context, ShellHooks hooks, std::string key)
      : context_(std::move(context)), hooks_(std::move(hooks)), key_(key), reader_(std::move(key)),
        main_thread_(std::this_thread::get_id()) {}

  // Runs `step` at once on the main thread, otherwise queues it; before run() starts the loop a
  // queued step waits until gtk_main runs it, and only a closed loop refuses it.
  Status run_on_main_thread(std::function<void()> step) override;
  Status emit(std::string_view event, std::string_view payload_json) override;
  bool has_window(std::string_view label) override { return find_page(label) != nullptr; }
  void navigate(std::string_view label, std::string_view url) override;
  Status show(std::string_view label) override;
  Status focus(std::string_view label) override;
  void exit(int code) override;

  void prepare(const WebEngineFolders& folders);
  [[noreturn]] void run();

 private:
  // NotStarted until run() begins, Running while gtk_main runs, Gone after it returns; other
  // threads read it, hence the atomic.
  enum class Loop { NotStarted, Running, Gone };

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  Page* find_page(std::string_view window_label);
  void create_window(const WindowConfig& config);
  void post_delivery(Delivery delivery);
  void send_deliveries();
  void deliver(const Delivery& delivery);
  void run_event(RunEvent& event);
  size_t open_windows() const;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer page);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer page);
  static void on_destroy(GtkWidget*, gpointer page);
  static gboolean on_quit_signal(gpointer self);
  static gboolean on_quit_pipe(gint fd, GIOCondition, gpointer self);
  void watch_sigquit();
  [[noreturn]] static int on_display_lost(Display*);
  void quit_loop(int code);

  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer page);
  json handle_message(Page& page, const BridgeMessage& msg);
  json run_command(Page& page, const std::string& cmd, const json& args);
  json plugin_command(Page& page, const std::string& cmd, const json& args);

  AppContext context_;
  ShellHooks hooks_;
  std::string key_;
  BridgeReader reader_;
  std::thread::id main_thread_;
  std::atomic<Loop> loop_{Loop::NotStarted};
  // The code the process ends with; each exit or quit_loop call overwrites it, so the last one
  // before the end wins.
  int exit_code_ = 0;
  // Makes gtk_main_quit run only once even when several exits or window closes ask for it.
  bool quit_requested_ = false;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<Page>> pages_;
  // Starts at 1 and only grows; only main-thread code (plugin_command) reads or changes it.
  uint64_t next_listener_id_ = 1;
  // Events wait here in the order they were emitted, from any thread; only the
  // main loop takes them out, so the pages receive them in that order.
  std::mutex deliveries_mutex_;
  std::deque<Delivery> deliveries_;
  // The shell whose run events a lost display reports: one per process.
  static inline std::atomic<GtkShell*> display_owner_{nullptr};
};

// The end of the process. The launcher's threads may still run: it ends
// without static destructors, and no program they wait for outlives it.
[[noreturn]] void end_process(int code) {
  // Waited programs are closed first so none outlives the launcher; stdio is flushed here because
  // _exit skips it.
  close_waited_programs();
  std::fflush(nullptr);
  _exit(code);
}

// GLib's signal sources do not take SIGQUIT: its handler writes a byte to a
// pipe that the main loop watches. The write end, -1 until it exists.
std::atomic<int> quit_pipe_input{-1};

void on_sigquit(int) {
  // Only write(2), an async-signal-safe call, runs in the handler; errno is restored so the
  // interrupted code sees its own value. The handler is installed only after the pipe's write end
  // is stored.
  const int saved = errno;
  (void)!::write(quit_pipe_input.load(), "q", 1);
  errno = saved;
}

// Runs a heap-held closure once from the main loop.
gboolean run_queued(gpointer data) {
  // Taking the closure into a unique_ptr frees it once it has run, since the source is removed and
  // never calls it again.
  std::unique_ptr<std::function<void()>> step(static_cast<std::function<void()>*>(data));
  (*step)();
  return G_SOURCE_REMOVE;
}

void queue_on_loop(std::function<void()> step) {
  // g_idle_add_full may be called from any thread; default priority keeps queued steps in line
  // with the loop's other default-priority sources rather than waiting for idle.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(step)), nullptr);
}

Status GtkShell::run_on_main_thread(std::function<void()> step) {
  // Once the loop is Gone nothing would ever run a queued step, so the call is refused instead of
  // silently dropped.
  if (loop_ == Loop::Gone) return fail("event loop closed");
  if (on_main_thread()) {
    step();
    return {};
  }
  queue_on_loop(std::move(step));
  return {};
}

Status GtkShell::emit(std::string_view event, std::string_view payload_json) {
  if (loop_ == Loop::Gone) return fail("event loop closed");
  // json::accept checks the text without building a value; an invalid payload never reaches the
  // queue.
  if (!json::accept(payload_json)) return fail("event payload is not JSON");
  // No window label, so the event goes to every window that listens for it.
  post_delivery({std::string(event), std::string(payload_json), std::nullopt});
  return {};
}

void GtkShell::post_delivery(Delivery delivery) {
  {
    std::lock_guard guard(deliveries_mutex_);
    deliveries_.push_back(std::move(delivery));
  }
  // GLib documents no order among idle sources of one priority, so each one
  // sends whatever waits, oldest first.
  queue_on_loop([this] { send_deliveries(); });
}

// Takes one event at a time under the lock and delivers it with the lock released, so emitters on
// other threads are not held up. Three emits queue three drains: the first sends all three in
// order, the other two find the queue empty and return.
void GtkShell::send_deliveries() {
  for (;;) {
    Delivery next;
    {
      std::lock_guard guard(deliveries_mutex_);
      if (deliveries_.empty()) return;
      next = std::move(deliveries_.front());
      deliveries_.pop_front();
    }
    deliver(next);
  }
}

void GtkShell::deliver(const Delivery& delivery) {
  // The receiver's name holds the key, so a page without the bridge cannot catch events.
  std::string script = "window." + std::string(kDeliverPrefix) + key_ + "(" + json_text(delivery.event) + "," +
                       json_text(delivery.payload_json) + ");";
  for (const auto& page : pages_) {
    if (page->closed || (delivery.window && page->window_label != *delivery.window)) continue;
    auto listening = page->listeners.find(delivery.event);
    // A name whose last listener was removed leaves an empty set, which counts as not listening.
    if (listening == page->listeners.end() || listening->second.empty()) continue;
    const char* uri = webkit_web_view_get_uri(page->view);
    // The URI is null before the first load; only pages whose current document is of a local
    // origin receive events.
    if (uri == nullptr || !origin_of_url(uri).local) continue;
    // The evaluation is asynchronous; the callback only releases the result and error, and no
    // completion is reported back to the emitter.
    webkit_web_view_evaluate_javascript(
        page->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) g_object_unref(value);
          // A page that went away mid-delivery is not the emitter's concern.
          if (error) g_error_free(error);
        },
        nullptr);
  }
}

// Skips closed records, which stay in pages_, so a destroyed window's label no longer resolves.
Page* GtkShell::find_page(std::string_view window_label) {
  for (const auto& page : pages_)
    if (!page->closed && page->window_label == window_label) return page.get();
  return nullptr;
}

void GtkShell::navigate(std::string_view label, std::string_view url) {
  // A label with no open window makes this do nothing, with no error reported.
  if (Page* page = find_page(label)) webkit_web_view_load_uri(page->view, std::string(url).c_str());
}

Status GtkShell::show(std::string_view label) {
  Page* page = find_page(label);
  if (!page) return fail("window " + std::string(label) + " not found");
  gtk_widget_show(page->window);
  return {};
}

Status GtkShell::focus(std::string_view label) {
  Page* page = find_page(label);
  if (!page) return fail("window " + std::string(label) + " not found");
  gtk_window_present(GTK_WINDOW(page->window));
  return {};
}

// After the loop ends, the main thread is running the final run events, so only the code is
// recorded for run() to end with; another thread ends the process at once. While running on the
// main thread the loop quits now; otherwise, from another thread or before the loop starts, the
// quit is queued for the loop to run.
void GtkShell::exit(int code) {
  if (loop_ == Loop::Gone) {
    if (on_main_thread()) {
      exit_code_ = code;  // the run events after the loop are under way; the process ends with this code
      return;
    }
    end_process(code);
  }
  if (on_main_thread() && loop_ == Loop::Running) {
    quit_loop(code);
  } else {
    queue_on_loop([this, code] { quit_loop(code); });
  }
}

void GtkShell::quit_loop(int code) {
  // The code is stored even when a quit is already pending, so a later exit call still changes the
  // process's exit code.
  exit_code_ = code;
  if (quit_requested_) return;
  quit_requested_ = true;
  gtk_main_quit();
}

void GtkShell::run_event(RunEvent& event) {
  if (hooks_.on_run_event) hooks_.on_run_event(event);
}

size_t GtkShell::open_windows() const {
  // Counts pages not yet destroyed; a closed record stays in pages_ but no longer counts.
  return static_cast<size_t>(std::count_if(pages_.begin(), pages_.end(), [](const auto& p) { return !p->closed; }));
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer page) {
  // A new document starts with no listeners.
  if (load == WEBKIT_LOAD_COMMITTED) static_cast<Page*>(page)->listeners.clear();
}

// Returning TRUE stops GTK from destroying the window, so a run-event hook that sets refuse_close
// keeps it open.
gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* page = static_cast<Page*>(data);
  RunEvent event{RunEvent::Kind::CloseRequested, page->window_label, false};
  page->shell->run_event(event);
  return event.refuse_close;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* page = static_cast<Page*>(data);
  // Marked closed before the hook runs, so the hook's calls to has_window or show already see the
  // window as gone.
  page->closed = true;
  GtkShell* shell = page->shell;
  RunEvent event{RunEvent::Kind::Destroyed, page->window_label, false};
  shell->run_event(event);
  // The last window gone ends the application.
  if (shell->open_windows() == 0 && shell->loop_ == Loop::Running) shell->quit_loop(shell->exit_code_);
}

gboolean GtkShell::on_quit_signal(gpointer self) {
  static_cast<GtkShell*>(self)->exit(0);
  // Keeping the source means a second signal runs exit again; quit_loop's flag makes the repeat
  // harmless apart from the exit code.
  return G_SOURCE_CONTINUE;
}

gboolean GtkShell::on_quit_pipe(gint fd, GIOCondition, gpointer self) {
  char drained[64];
  // The read end is non-blocking, so the loop ends at EAGAIN once every byte is drained; several
  // SIGQUITs waiting together lead to one exit call.
  while (::read(fd, drained, sizeof drained) > 0) {
  }
  return on_quit_signal(self);
}

// SIGQUIT ends the launcher in order, as SIGTERM does. Without the pipe it
// keeps its default action.
void GtkShell::watch_sigquit() {
  int fds[2];
  // CLOEXEC keeps the pipe out of started programs; NONBLOCK keeps the handler's write and the
  // drain loop from ever blocking. If the pipe cannot be made, SIGQUIT keeps its default action.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The write end is published before the handler is installed, so the handler never writes before
  // the pipe exists.
  quit_pipe_input = fds[1];
  g_unix_fd_add(fds[0], G_IO_IN, on_quit_pipe, this);
  struct sigaction action {};
  action.sa_handler = on_sigquit;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGQUIT, &action, nullptr);
}

// In place of GDK's handler, which ends the process at once: the launcher
// first stops what it started. Xlib ends the process if this returns.
int GtkShell::on_display_lost(Display*) {
  // Shared by every thread whose X connection fails, since the handler is static.
  static std::atomic<bool> reported{false};
  // Another thread's connection failed too: the first one reports and ends the process.
  if (reported.exchange(true)) {
    // Returning would let Xlib end the process before the first thread's report and cleanup
    // finish, so this thread waits until end_process ends it.
    for (;;) pause();
  }
  RunEvent lost{RunEvent::Kind::DisplayLost, {}, false};
  // prepare stores the owner before installing this handler.
  display_owner_.load()->run_event(lost);
  end_process(1);
}

// Serves embedded files only for host "localhost": an unknown path or other host gets 404, a
// stored entry that will not unpack gets 500 with the reason, anything else the unpacked bytes
// with a type chosen from the path.
void GtkShell::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  int status = 200;
  std::string type, body;
  // With G_URI_FLAGS_ENCODED_PATH the path keeps its %-escapes, which the next line decodes once:
  // "/a%20b.css" becomes the lookup key "/a b.css".
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr);
  char* path = uri ? g_uri_unescape_string(g_uri_get_path(uri), nullptr) : nullptr;
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  std::optional<std::span<const uint8_t>> stored;
  if (path && host && std::strcmp(host, "localhost") == 0) stored = shell->context_.assets.lookup(path);
  if (!stored) {
    status = 404;
    type = "text/plain; charset=utf-8";
    body = "Not found";
  } else if (auto unpacked = decompress_asset(*stored); !unpacked) {
    status = 500;
    type = "text/plain; charset=utf-8";
    // `path` is non-null here, because a stored entry is only looked up when the path was parsed.
    body = "Cannot unpack " + std::string(path) + ": " + unpacked.error();
  } else {
    type = content_type_for(path);
    body = std::move(unpacked.value());
  }
  g_free(path);
  if (uri) g_uri_unref(uri);

  gsize size = body.size();
  // The body is copied into memory the GBytes owns, because `body` is destroyed when this function
  // returns.
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // Both, or fetch() sees no content type.
  std::string mime = type.substr(0, type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* page = static_cast<Page*>(data);
  // A destroyed window's page is refused with a null id and the message is never read; otherwise
  // the reader builds the reply text from handle_message.
  JSCValue* value =
      page->closed
          ? jsc_value_new_string(jsc_value_get_context(message), json_text(refusal(nullptr, "Window closed")).c_str())
          : page->shell->reader_.answer(message, [page](const BridgeMessage& msg) {
              return json_text(page->shell->handle_message(*page, msg));
            });
  webkit_script_message_reply_return_value(reply, value);
  // The reply does not take over the value, so this function releases its own reference.
  g_object_unref(value);
  // TRUE tells WebKit this handler has replied.
  return TRUE;
}

json GtkShell::handle_message(Page& page, const BridgeMessage& msg) {
  // A message refused while being read keeps its own id in the refusal.
  if (msg.refusal) return refusal(msg.id, *msg.refusal);
  json result = run_command(page, msg.cmd, msg.args);
  // Overwrites the null id that run_command's refusals carry, so every reply names the message it
  // answers.
  result["id"] = msg.id;
  return result;
}

json GtkShell::run_command(Page& page, const std::string& cmd, const json& args) {
  const char* uri = webkit_web_view_get_uri(page.view);
  // The grant is checked against the page's labels and the origin of its current URL, an empty URL
  // when nothing has loaded yet.
  Admission admission = admit_command(context_.grant, cmd, page.window_label, page.webview_label,
                                      origin_of_url(uri ? uri : ""));
  switch (admission.route) {
    case Admission::Route::Refused:
      return refusal(nullptr, admission.refusal);
    case Admission::Route::Plugin:
      return plugin_command(page, cmd, args);
    case Admission::Route::LauncherHandler:
      break;
  }
  // No handler, or a handler returning nothing, both count as an unknown command.
  std::optional<CommandReply> reply = hooks_.command_handler ? hooks_.command_handler(cmd) : std::nullopt;
  if (!reply) return refusal(nullptr, not_found_text(cmd));
  // For a failed reply the handler's value is the error text, passed on unparsed.
  if (!reply->ok) return refusal(nullptr, reply->value);
  // A successful reply's value is JSON text; it must parse or the caller is refused rather than
  // sent malformed data.
  std::optional<json> value = parse_bridge_json(reply->value);
  if (!value) return refusal(nullptr, "Command " + cmd + " answered with invalid JSON");
  return ok_value(std::move(*value));
}

json GtkShell::plugin_command(Page& page, const std::string& cmd, const json& args) {
  // Accepts only a non-empty string under "event"; a missing, non-string or empty name makes the
  // command's arguments invalid.
  auto event_name = [&]() -> std::optional<std::string> {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) return std::nullopt;
    std::string name = args["event"].get<std::string>();
    if (name.empty()) return std::nullopt;
    return name;
  };
  auto bad_args = [&] { return refusal(nullptr, "Invalid arguments for " + cmd); };

  if (cmd == "plugin:event|listen") {
    auto name = event_name();
    if (!name) return bad_args();
    // Each listen gets a fresh id, even for the same name twice, so the first listener in the
    // process gets 1.
    uint64_t listener = next_listener_id_++;
    page.listeners[*name].insert(listener);
    return ok_value(listener);
  }
  if (cmd == "plugin:event|unlisten") {
    auto name = event_name();
    // "eventId" must be an unsigned integer; an unknown name or id is not an error and still
    // answers ok with null.
    if (!name || !args.contains("eventId") || !args["eventId"].is_number_unsigned()) return bad_args();
    if (auto it = page.listeners.find(*name); it != page.listeners.end()) it->second.erase(args["eventId"].get<uint64_t>());
    return ok_value(nullptr);
  }
  if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
    auto name = event_name();
    if (!name) return bad_args();
    std::optional<std::string> target;
    if (cmd == "plugin:event|emit_to") {
      const json* t = args.contains("target") ? &args["target"] : nullptr;
      // Takes either form: {"target":"main"} and {"target":{"label":"main"}} both give "main";
      // anything else is invalid arguments.
      if (t && t->is_object() && t->contains("label")) t = &(*t)["label"];
      if (!t || !t->is_string()) return bad_args();
      target = t->get<std::string>();
    }
    // The payload is re-serialised to text for the delivery; a missing payload is sent as "null".
    post_delivery({*name, args.contains("payload") ? json_text(args["payload"]) : "null", target});
    return ok_value(nullptr);
  }
  if (cmd == "plugin:app|name") return ok_value(std::string(context_.package.name));
  if (cmd == "plugin:app|version") return ok_value(std::string(context_.identity.version));
  if (cmd == "plugin:app|identifier") return ok_value(std::string(context_.identity.identifier));
  // The WebKit library's runtime version, its three numbers joined with dots.
  if (cmd == "plugin:app|shell_version")
    return ok_value(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                    "." + std::to_string(webkit_get_micro_version()));
  if (cmd == "plugin:app|bundle_type") return ok_value(nullptr);
  if (cmd == "plugin:app|supports_multiple_windows") return ok_value(true);
  // An admitted plugin command this shell does not implement is answered as not found.
  return refusal(nullptr, not_found_text(cmd));
}

void GtkShell::create_window(const WindowConfig& config) {
  auto page = std::make_unique<Page>();
  page->shell = this;
  // Each window has one web view, so both labels are the window's label.
  page->window_label = std::string(config.label);
  page->webview_label = std::string(config.label);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeChannel.data(), nullptr);
  // The signal's detail names the message channel registered just above; the two must match or no
  // message reaches on_script_message.
  g_signal_connect(content, "script-message-with-reply-received::larkspur", G_CALLBACK(on_script_message),
                   page.get());
  if (context_.security.global_bridge) {
    // The first script is called with the key as a JSON string argument, then the second is
    // appended: for key "abc" the source starts `<script0>("abc");`.
    std::string source = std::string(context_.bridge_scripts[0]) + "(" + json_text(key_) + ");\n" +
                         std::string(context_.bridge_scripts[1]);
    std::string local_pages = std::string(kAssetScheme) + "://*/*";
    // A null-terminated allow list: only top-level pages of the shell's own scheme get the bridge,
    // so a remote page loaded into the view does not.
    const char* allow[] = {local_pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  page->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
  // The web view holds its own reference to the content manager, so this one can be dropped.
  g_object_unref(content);
  g_signal_connect(page->view, "load-changed", G_CALLBACK(on_load_changed), page.get());

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  page->window = GTK_WIDGET(window);
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  // Minimum-size hints are set only when either minimum is given; the missing one is 0.
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(page->view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), page.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), page.get());

  // A config url "index.html" loads "<scheme>://localhost/index.html", which serve_asset looks up
  // as "/index.html".
  std::string url = std::string(kAssetScheme) + "://localhost/" + std::string(config.url);
  webkit_web_view_load_uri(page->view, url.c_str());
  // Moving the unique_ptr does not move the Page, so the pointers given to the signals above stay
  // valid.
  pages_.push_back(std::move(page));
  if (config.visible) {
    gtk_widget_show_all(GTK_WIDGET(window));
    if (config.focus) gtk_window_present(window);
  }
}

void GtkShell::prepare(const WebEngineFolders& folders) {
  WebKitWebsiteDataManager* storage =
      webkit_website_data_manager_new("base-data-directory", folders.data.c_str(), "base-cache-directory",
                                      folders.cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(storage);
  g_object_unref(storage);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAssetScheme).c_str(), serve_asset, this, nullptr);
  // An icon is set only when there are exactly 32 × 32 × 4 = 4096 bytes of RGBA; otherwise windows
  // keep their default icon.
  if (context_.default_icon_rgba.size() == 32 * 32 * 4) {
    // GdkPixbuf only reads the constant pixels.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(const_cast<guint8*>(context_.default_icon_rgba.data()),
                                               GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  // GLib delivers these signals as main-loop callbacks, so exit runs on the main thread, in order,
  // instead of inside a handler.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, this);
  watch_sigquit();
  // GDK has opened the display and set its own handler by now.
  display_owner_ = this;
  XSetIOErrorHandler(on_display_lost);
}

void GtkShell::run() {
  // Set before windows are made so a window destroyed during creation or setup can end the loop.
  loop_ = Loop::Running;
  for (const WindowConfig& config : context_.windows)
    if (config.create) create_window(config);
  // Queued rather than called, so setup runs inside the loop, after every configured window
  // exists.
  if (hooks_.setup) queue_on_loop([this] { hooks_.setup(); });
  gtk_main();
  // Set before the final events, so exit calls from their hooks only change the code run() ends
  // with.
  loop_ = Loop::Gone;
  RunEvent requested{RunEvent::Kind::ExitRequested, {}, false};
  run_event(requested);
  RunEvent exit{RunEvent::Kind::Exit, {}, false};
  run_event(exit);
  end_process(exit_code_);
}

}  // namespace

Result<std::unique_ptr<Shell>> build_shell(AppContext context, ShellHooks hooks, const WebEngineFolders& folders) {
  // GTK must be initialised, which opens the display, before the shell reads its thread id and
  // prepare sets up signals and the X error handler.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  // The bridge's secret: 32 random bytes.
  auto key = random_hex(32);
  if (!key) return fail(key.error());
  auto shell = std::make_unique<GtkShell>(std::move(context), std::move(hooks), std::move(key.value()));
  // prepare runs here, on the thread that initialised GTK, before run_shell starts the loop.
  shell->prepare(folders);
  return std::unique_ptr<Shell>(std::move(shell));
}

void run_shell(std::unique_ptr<Shell> shell) {
  // Only build_shell makes shells for this function.
  static_cast<GtkShell*>(shell.release())->run();
}

}  // namespace larkspur
