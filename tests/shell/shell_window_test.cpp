// The real shell in a real window under the test runner's X display: each case
// forks a child that builds the shell with recording hooks and runs its loop;
// the parent watches through X tools, the child's report lines and a loopback
// HTTP server that stands in for the backend.

#include <gtest/gtest.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "core/app_state.h"
#include "core/config.h"
#include "core/status.h"
#include "platform/shell.h"
#include "support/bridge_flood.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/page_assets.h"
#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/waits.h"
#include "support/x_display.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace larkspur {
namespace {

using testing::PrivateDisplay;

using namespace std::chrono_literals;
using nlohmann::json;

// The child: one line per report on the pipe.
int g_report_fd = -1;
Shell* g_shell = nullptr;
// The case's own folder, where the child's web engine keeps its files.
std::filesystem::path g_web_engine_folder;

void report(const std::string& line) {
  std::string l = line + "\n";
  (void)!write(g_report_fd, l.data(), l.size());
}

// A forked shell and the reports it sent.
struct ShellChild {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;
  std::vector<std::string> lines;

  // Waits for a report line that starts with `prefix`; the whole line, or "" on timeout.
  std::string wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    size_t seen = 0;
    for (;;) {
      for (; seen < lines.size(); ++seen)
        if (lines[seen].starts_with(prefix)) return lines[seen];
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return "";
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        lines.push_back(pending.substr(0, nl));
    }
  }

  // The exit code, or -1 when it did not end in time (it is then killed).
  int wait_exit(std::chrono::milliseconds timeout = 15s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  ~ShellChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) close(fd);
  }
};

// Forks the shell with the given pages ("/name" -> text) and hooks. No other
// thread may run in the test process then: the child would inherit whatever
// lock that thread held.
void start_shell(ShellChild& child, std::map<std::string, std::string> pages,
                 std::function<ShellHooks()> make_hooks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  child.pid = fork();
  ASSERT_NE(child.pid, -1);
  if (child.pid == 0) {
    close(fds[0]);
    g_report_fd = fds[1];
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    static const testing::PageAssets assets(pages);
    AppContext context = build_app_context(assets.table());
    auto shell = build_shell(std::move(context), make_hooks(),
                             {g_web_engine_folder / "data", g_web_engine_folder / "cache"});
    if (!shell) {
      report("build failed: " + shell.error());
      _exit(90);
    }
    g_shell = shell->get();
    run_shell(std::move(*shell));
  }
  close(fds[1]);
  child.fd = fds[0];
}

const char* kLocalPage = R"HTML(<!doctype html><html><head><title>local</title></head><body>
<iframe src="http://127.0.0.1:PORT/probe.html?p=frame_"></iframe>
<script>
const b = window.__LARKSPUR__;
if (b) {
  const say = (name) => b.core.invoke(name);
  b.core.invoke("ping").then(v => say("pong:" + JSON.stringify(v)), e => say("pingfail:" + e));
  b.core.invoke("nothing_here").catch(e => say("refused:" + e));
  b.core.invoke("plugin:shell|open").catch(e => say("refused:" + e));
  b.core.invoke("plugin:window|title").catch(e => say("refused:" + e));
  b.core.invoke("plugin:app|version").then(v => say("version:" + v));
  window.addEventListener("message", e => { if (e.data === "probed") say("frame_probed"); });
  b.event.listen("probe", ev => say("heard:" + JSON.stringify(ev.payload))).then(() => say("listening"));
}
</script></body></html>)HTML";

// Served from 127.0.0.1 as the top page and as a frame inside the local page.
const char* kProbePage = R"(<!doctype html><html><body><script>
const p = new URLSearchParams(location.search).get("p");
const report = (k, v) => fetch("/report?k=" + p + k + "&v=" + encodeURIComponent(v));
const sent = [report("bridge", typeof window.__LARKSPUR__)];
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.larkspur;
if (h) {
  const tries = {
    nokey: JSON.stringify({id: 1, cmd: "current_status", args: {}}),
    badkey: JSON.stringify({id: 2, cmd: "current_status", args: {}, key: "0".repeat(64)}),
    listen: JSON.stringify({id: 3, cmd: "plugin:event|listen", args: {event: "status"}, key: "x"}),
    notjson: "{{{",
    object: {cmd: "current_status"},
    huge: JSON.stringify({cmd: "current_status", args: "x".repeat(2 << 20)}),
    nul: JSON.stringify({id: 4, cmd: "current_status", args: {}}) + "\u0000junk",
    nulhuge: JSON.stringify({id: 5, cmd: "current_status", args: {}}) + "\u0000" + "x".repeat(8 << 20),
    lone: JSON.stringify({id: 6, cmd: "current_status", args: {}}) + "\ud800",
  };
  for (const [k, m] of Object.entries(tries))
    sent.push(h.postMessage(m).then(a => report(k, a), e => report(k, "rejected:" + e)));
} else {
  sent.push(report("channel", "missing"));
}
Promise.all(sent).then(() => { if (parent !== window) parent.postMessage("probed", "*"); });
</script></body></html>)";

// The stand-in backend: serves the probe page and collects its reports.
struct Backend {
  // Bound and listening now, so its port can go into the page; served only
  // from serve(), since the shell child is forked and a fork must not
  // happen while a second thread runs.
  testing::LoopbackServer http;
  int port = http.port();
  std::mutex mutex;
  std::map<std::string, std::string> reports;

  Backend() {
    http.server.Get("/probe.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kProbePage, "text/html");
    });
    http.server.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mutex);
      reports[req.get_param_value("k")] = req.get_param_value("v");
      res.set_content("ok", "text/plain");
    });
  }
  void serve() { http.start(); }
  // Waits until every key has a report.
  std::map<std::string, std::string> wait_reports(const std::vector<std::string>& keys) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard g(mutex);
        bool all = true;
        for (const auto& k : keys) all = all && reports.contains(k);
        if (all) return reports;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard g(mutex);
    return reports;
  }
};

std::string refusal_of(const std::string& answer) {
  json a = json::parse(answer, nullptr, false);
  if (a.is_discarded() || !a.is_object() || a.value("ok", true)) return "not refused: " + answer;
  return a.value("error", "");
}

// Each case gets a display of its own, with a window manager for the minimum
// size and close requests, gone with the case whatever its outcome.
class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PrivateDisplay::start();
    ASSERT_TRUE(started) << started.error();
    display_ = std::move(*started);
    setenv("DISPLAY", display_->name().c_str(), 1);
    g_web_engine_folder = web_engine_.path();
  }

 protected:
  std::unique_ptr<PrivateDisplay> display_;
  testing::TempFolder web_engine_{"larkspur-web-engine"};
};

TEST_F(ShellWindow, BridgeOnlyInLocalPagesAndEveryOtherCallerRefused) {
  Backend backend;
  ASSERT_GT(backend.port, 0);
  std::string local = kLocalPage;
  local.replace(local.find("PORT"), 4, std::to_string(backend.port));
  const std::string remote_url = "http://127.0.0.1:" + std::to_string(backend.port) + "/probe.html?p=top_";
  const std::string probe_payload = R"({"text":"a\"b</script>\u2028'é","n":[1,null]})";

  ShellChild child;
  start_shell(child, {{"/index.html", local}}, [&] {
    ShellHooks hooks;
    hooks.setup = [] { report("setup"); };
    hooks.command_handler = [&](std::string_view name) -> std::optional<CommandReply> {
      std::string n(name);
      report(n);
      if (n == "ping") return CommandReply::json(R"("pong")");
      if (n == "nothing_here" || n.starts_with("current_status")) return std::nullopt;
      if (n == "listening") (void)g_shell->emit("probe", probe_payload);
      // Leave the page only after the event came and the frame finished its probes.
      static int ready = 0;
      if ((n.starts_with("heard:") || n == "frame_probed") && ++ready == 2) g_shell->navigate("main", remote_url);
      return CommandReply::nothing();
    };
    return hooks;
  });

  backend.serve();
  ASSERT_NE(child.wait_for("setup"), "") << "no setup report";
  EXPECT_EQ(child.wait_for("pong:"), "pong:\"pong\"");
  EXPECT_EQ(child.wait_for("version:"), "version:0.2.1");
  EXPECT_NE(child.wait_for("refused:Command nothing_here not found"), "");
  EXPECT_NE(child.wait_for("refused:Command plugin:shell|open not allowed by ACL"), "");
  EXPECT_NE(child.wait_for("refused:Command plugin:window|title not found"), "");
  std::string heard = child.wait_for("heard:");
  ASSERT_NE(heard, "");
  EXPECT_EQ(json::parse(heard.substr(6)), json::parse(probe_payload));

  const std::vector<std::string> keys = {"nokey", "badkey", "listen", "notjson", "object", "huge", "nul", "nulhuge", "lone"};
  std::vector<std::string> all = {"top_bridge", "frame_bridge"};
  for (const auto& k : keys) {
    all.push_back("top_" + k);
    all.push_back("frame_" + k);
  }
  auto reports = backend.wait_reports(all);
  for (const char* who : {"top_", "frame_"}) {
    SCOPED_TRACE(who);
    std::string w = who;
    EXPECT_EQ(reports[w + "bridge"], "undefined");
    EXPECT_EQ(refusal_of(reports[w + "nokey"]), "Command current_status not allowed by ACL");
    EXPECT_EQ(refusal_of(reports[w + "badkey"]), "Command current_status not allowed by ACL");
    EXPECT_EQ(refusal_of(reports[w + "listen"]), "Command plugin:event|listen not allowed by ACL");
    EXPECT_EQ(refusal_of(reports[w + "notjson"]), "Malformed message: not a JSON object");
    EXPECT_EQ(refusal_of(reports[w + "object"]), "Malformed message: not a JSON text");
    EXPECT_EQ(refusal_of(reports[w + "huge"]), "Malformed message: larger than 1 MiB");
    // A raw NUL or a lone surrogate neither ends the message nor hides its size.
    EXPECT_EQ(refusal_of(reports[w + "nul"]), "Malformed message: not a JSON object");
    EXPECT_EQ(refusal_of(reports[w + "nulhuge"]), "Malformed message: larger than 1 MiB");
    EXPECT_EQ(refusal_of(reports[w + "lone"]), "Malformed message: not a JSON object");
  }
  // No refused call reached the launcher's handler.
  for (const std::string& line : child.lines) EXPECT_FALSE(line.starts_with("current_status")) << line;
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

// An X tool's output, or "" when it failed (the checks on it then fail).
std::string x_output(const std::string& display, const std::string& program, const std::vector<std::string>& args) {
  Result<std::string> out = testing::x_tool_output(display, program, args);
  return out ? *out : "";
}

Geometry geometry_of(const std::string& display, const std::string& window) {
  Geometry g;
  std::istringstream in(x_output(display, "xwininfo", {"-id", window}));
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&] { return std::atoi(line.substr(line.find(':') + 1).c_str()); };
    if (line.find("Absolute upper-left X:") != std::string::npos) g.x = value();
    if (line.find("Absolute upper-left Y:") != std::string::npos) g.y = value();
    if (line.find("  Width:") != std::string::npos) g.width = value();
    if (line.find("  Height:") != std::string::npos) g.height = value();
  }
  return g;
}

TEST_F(ShellWindow, MainWindowGeometryCloseRefusalAndExit) {

  ShellChild child;
  start_shell(child, {{"/index.html", "<!doctype html><title>x</title><p>page</p>"}}, [] {
    ShellHooks hooks;
    hooks.setup = [] {
      // The default icon is the favicon's 32x32 image, decoded when the launcher was built.
      GList* icons = gtk_window_get_default_icon_list();
      std::span<const uint8_t> expected = embedded_window_icon_rgba();
      if (expected.empty()) {
        report(icons ? "icon:unexpected" : "icon:none");
      } else if (icons) {
        GdkPixbuf* icon = GDK_PIXBUF(icons->data);
        bool same = gdk_pixbuf_get_width(icon) == 32 && gdk_pixbuf_get_n_channels(icon) == 4 &&
                    gdk_pixbuf_get_rowstride(icon) == 128 &&
                    std::equal(expected.begin(), expected.end(), gdk_pixbuf_read_pixels(icon));
        report(same ? "icon:ok" : "icon:differs");
      } else {
        report("icon:missing");
      }
      g_list_free(icons);
      report("setup " + std::string(g_shell->has_window("main") ? "main" : "no-main"));
    };
    hooks.command_handler = [](std::string_view) -> std::optional<CommandReply> { return std::nullopt; };
    hooks.on_run_event = [closes = 0](RunEvent& event) mutable {
      switch (event.kind) {
        case RunEvent::Kind::CloseRequested:
          event.refuse_close = ++closes == 1;
          report("close " + event.window + (event.refuse_close ? " refused" : " accepted"));
          break;
        case RunEvent::Kind::Destroyed: report("destroyed " + event.window); break;
        case RunEvent::Kind::ExitRequested: report("exit-requested"); break;
        case RunEvent::Kind::Exit: report("exit"); break;
        case RunEvent::Kind::DisplayLost: report("display-lost"); break;
      }
    };
    return hooks;
  });

  EXPECT_EQ(child.wait_for("setup"), "setup main");
  std::string icon = child.wait_for("icon:");
  EXPECT_TRUE(icon == "icon:ok" || icon == "icon:none") << icon;
  const std::string& display = display_->name();
  Result<std::string> found = testing::wait_for_window_of(display, child.pid, 20s);
  ASSERT_TRUE(found) << found.error();
  const std::string window = *found;
  EXPECT_EQ(x_output(display, "xdotool", {"getwindowname", window}), "Larkspur\n");

  std::istringstream screen(x_output(display, "xdotool", {"getdisplaygeometry"}));
  int screen_w = 0, screen_h = 0;
  screen >> screen_w >> screen_h;
  // The manager places the window after it shows, and applies the minimum
  // size after a resize: each state is waited for (bounded), then checked.
  Geometry g;
  auto reaches = [&](int width, int height, bool centred) {
    (void)testing::eventually(
        [&] {
          g = geometry_of(display, window);
          return g.width == width && g.height == height &&
                 (!centred || (std::abs(g.x + g.width / 2 - screen_w / 2) <= 40 &&
                               std::abs(g.y + g.height / 2 - screen_h / 2) <= 40));
        },
        10s);
  };
  reaches(1440, 900, true);
  EXPECT_EQ(g.width, 1440);
  EXPECT_EQ(g.height, 900);
  // Centred, within the frame's title bar and borders.
  EXPECT_NEAR(g.x + g.width / 2, screen_w / 2, 40);
  EXPECT_NEAR(g.y + g.height / 2, screen_h / 2, 40);

  ASSERT_TRUE(testing::x_tool_output(display, "xdotool", {"windowsize", window, "500", "400"}));
  reaches(1100, 700, false);
  EXPECT_EQ(g.width, 1100);
  EXPECT_EQ(g.height, 700);

  ASSERT_TRUE(testing::request_close(display, window));
  EXPECT_EQ(child.wait_for("close "), "close main refused");
  EXPECT_EQ(geometry_of(display, window).width, 1100) << "a refused close keeps the window";

  ASSERT_TRUE(testing::request_close(display, window));
  EXPECT_NE(child.wait_for("close main accepted"), "");
  EXPECT_NE(child.wait_for("destroyed main"), "");
  // The window went with the accepted close, not with the refused one.
  const auto line = [&](const std::string& text) { return std::ranges::find(child.lines, text) - child.lines.begin(); };
  EXPECT_LT(line("close main accepted"), line("destroyed main"));
  EXPECT_NE(child.wait_for("exit-requested"), "");
  EXPECT_NE(child.wait_for("exit"), "");
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(ShellWindow, TerminationSignalBecomesAnOrderlyExit) {
  ShellChild child;
  start_shell(child, {{"/index.html", "<!doctype html><title>x</title>"}}, [] {
    ShellHooks hooks;
    hooks.setup = [] { report("setup"); };
    hooks.on_run_event = [](RunEvent& event) {
      if (event.kind == RunEvent::Kind::ExitRequested) report("exit-requested");
      if (event.kind == RunEvent::Kind::Exit) {
        // The loop is gone by now: a step can no longer be queued or run.
        Status queued = g_shell->run_on_main_thread([] {});
        report(std::string("exit ") + (queued ? "queued" : "refused"));
      }
    };
    return hooks;
  });
  ASSERT_NE(child.wait_for("setup"), "");
  kill(child.pid, SIGTERM);
  EXPECT_NE(child.wait_for("exit-requested"), "");
  EXPECT_EQ(child.wait_for("exit "), "exit refused");
  EXPECT_EQ(child.wait_exit(), 0);
}

// The local page and, through an iframe, a remote page; later the remote page
// as the top page. Both post messages nested far past what a recursive copy
// survives; the local page also sends a deep payload with the bridge's key.
const char* kDeepLocalPage = R"HTML(<!doctype html><html><body>
<iframe src="http://127.0.0.1:PORT/deep.html?p=frame_"></iframe>
<script>
const b = window.__LARKSPUR__;
const say = (name) => b.core.invoke(name);
const load = location.search || "first";
let deep = 0;
for (let i = 0; i < 30000; i++) deep = [deep];
b.core.invoke("plugin:event|emit", {event: "deep", payload: deep})
  .then(() => say("emitted:" + load), e => say("emit refused:" + load + ":" + e));
window.addEventListener("message", e => {
  if (e.data === "probed") b.core.invoke("ping").then(v => say("pong after frame:" + load + ":" + v));
});
</script></body></html>)HTML";

const char* kDeepProbePage = R"(<!doctype html><html><body><script>
const p = new URLSearchParams(location.search).get("p");
const report = (k, v) => fetch("/report?k=" + p + k + "&v=" + encodeURIComponent(v));
const h = window.webkit.messageHandlers.larkspur;
const deep = n => "[".repeat(n) + "]".repeat(n);
const tries = {
  id: '{"id":' + deep(300000) + ',"cmd":"current_status","args":{}}',
  args: '{"id":1,"cmd":"current_status","args":' + deep(300000) + ',"key":"' + "0".repeat(64) + '"}',
  payload: '{"id":2,"cmd":"plugin:event|emit","args":{"event":"status","payload":' + deep(300000) + '}}',
  cap: deep(1 << 19),
};
const sent = [];
for (const [k, m] of Object.entries(tries))
  sent.push(h.postMessage(m).then(a => report(k, a), e => report(k, "rejected:" + e)));
Promise.all(sent).then(() => { if (parent !== window) parent.postMessage("probed", "*"); });
</script></body></html>)";

TEST_F(ShellWindow, DeepMessagesFromAnyPageAreRefusedAndTheShellKeepsAnswering) {
  Backend backend;
  ASSERT_GT(backend.port, 0);
  backend.http.server.Get("/deep.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kDeepProbePage, "text/html");
  });
  std::string local = kDeepLocalPage;
  local.replace(local.find("PORT"), 4, std::to_string(backend.port));
  const std::string remote_url = "http://127.0.0.1:" + std::to_string(backend.port) + "/deep.html?p=top_";

  // A byte on this pipe brings the local page back once the remote one is done.
  int back[2];
  ASSERT_EQ(pipe(back), 0);

  ShellChild child;
  start_shell(child, {{"/index.html", local}}, [&] {
    ShellHooks hooks;
    hooks.setup = [&] {
      g_unix_fd_add(back[0], G_IO_IN, [](int, GIOCondition, gpointer) -> gboolean {
        g_shell->navigate("main", "larkspur://localhost/index.html?again");
        return G_SOURCE_REMOVE;
      }, nullptr);
      report("setup");
    };
    hooks.command_handler = [&](std::string_view name) -> std::optional<CommandReply> {
      std::string n(name);
      report(n);
      if (n == "ping") return CommandReply::json(R"("pong")");
      if (n == "pong after frame:first:pong") g_shell->navigate("main", remote_url);
      return CommandReply::nothing();
    };
    return hooks;
  });

  backend.serve();
  ASSERT_NE(child.wait_for("setup"), "") << "no setup report";
  EXPECT_EQ(child.wait_for("emit refused:first:"),
            "emit refused:first:Malformed message: nested deeper than 64 levels");
  EXPECT_NE(child.wait_for("pong after frame:first:pong"), "");

  const std::map<std::string, std::string> refusals = {
      {"id", "Malformed message: no command name"},
      {"args", "Command current_status not allowed by ACL"},
      {"payload", "Command plugin:event|emit not allowed by ACL"},
      {"cap", "Malformed message: not a JSON object"},
  };
  std::vector<std::string> posts;
  for (const auto& [post, refusal] : refusals)
    for (const std::string who : {"top_", "frame_"}) posts.push_back(who + post);
  auto reports = backend.wait_reports(posts);
  for (const auto& [post, refusal] : refusals)
    for (const std::string who : {"top_", "frame_"}) EXPECT_EQ(refusal_of(reports[who + post]), refusal) << who + post;

  // The embedded page, back again, is answered as before.
  ASSERT_EQ(write(back[1], "x", 1), 1);
  EXPECT_NE(child.wait_for("pong after frame:?again:pong"), "");
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  close(back[0]);
  close(back[1]);
}

// The embedded page with a remote frame that floods the bridge with messages
// without the key. The handler answers `current_status` as the launcher does
// and reports every flood command, the figures of the last as "figures {...}".
void start_flood_shell(ShellChild& child, Backend& backend, const testing::FloodPlan& plan) {
  testing::add_flood_frame(backend.http.server);
  start_shell(child, {{"/index.html", testing::flood_embedded_page(backend.port, plan)}}, [] {
    ShellHooks hooks;
    hooks.setup = [] { report("setup"); };
    hooks.command_handler = [](std::string_view name) -> std::optional<CommandReply> {
      static testing::FloodMeter meter(testing::queue_of(*g_shell));
      if (name == "current_status") return CommandReply::json(status_to_json(initial_status()));
      std::optional<json> figures;
      if (!meter.on_command(name, figures)) return std::nullopt;
      report(figures ? "figures " + figures->dump() : std::string(name));
      return CommandReply::nothing();
    };
    return hooks;
  });
  backend.serve();
}

// A flood paced by the frame (four messages of 1 MiB per turn of its script),
// so that what piles up is the shell's doing. Each message has an id of its
// own, so none is answered with the answer of one before it: each is read, and
// refused from its first bytes, and the shell keeps pace with the engine; a
// shell that copied and parsed each message whole fell behind by more than
// every bound here (under the sanitizer: 1 GB, a loop held for 18 s, round
// trips of 20 s, a close that took 11 s). The bounds hold for a sanitizer
// build on a loaded machine.
TEST_F(ShellWindow, AFloodFromARemoteFrameIsRefusedCheaply) {
  Backend backend;
  ASSERT_GT(backend.port, 0);
  const testing::FloodPlan plan{.count = 1000, .burst = 4, .vary = true};
  ShellChild child;
  start_flood_shell(child, backend, plan);
  ASSERT_NE(child.wait_for("setup"), "") << "no setup report";
  const std::string line = child.wait_for("figures ", 120s);
  ASSERT_NE(line, "") << "the flood did not end";
  const json figures = json::parse(line.substr(8), nullptr, false);
  RecordProperty("figures", line.substr(8));
  SCOPED_TRACE(line);
  EXPECT_EQ(figures.value("posted", 0), plan.count);
  EXPECT_EQ(figures.value("refused", 0), plan.count);
  EXPECT_EQ(figures.value("other_answers", -1), 0);
  EXPECT_GT(figures.value("round_trips", 0), 0);
  EXPECT_LT(figures.value("added_mib", 1e9), 800);
  EXPECT_LT(figures.value("longest_loop_wait_ms", 1e9), 2000);
  EXPECT_LT(figures.value("longest_round_trip_ms", 1e9), 5000);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(ShellWindow, ACloseDuringAFloodEndsTheShellPromptly) {
  Backend backend;
  ASSERT_GT(backend.port, 0);
  ShellChild child;
  start_flood_shell(child, backend, testing::FloodPlan{.count = 1000, .burst = 4});
  ASSERT_NE(child.wait_for("setup"), "") << "no setup report";
  const std::string display = std::getenv("DISPLAY");
  auto window = testing::wait_for_window_of(display, child.pid, 20s);
  ASSERT_TRUE(window) << window.error();
  ASSERT_NE(child.wait_for("flood:underway", 120s), "") << "the flood did not start";
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::request_close(display, *window));
  EXPECT_EQ(child.wait_exit(30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "a close without a flood takes well under a second";
}

// Publications from a worker thread and from the main thread, interleaved; the
// last "status" event the page receives carries the newest record.
TEST_F(ShellWindow, TheNewestStatusArrivesLast) {
  testing::TempHome home;
  std::filesystem::create_directories(data_dir());
  const char* page = R"HTML(<!doctype html><html><body><script>
const b = window.__LARKSPUR__;
let last = null;
b.event.listen("status", ev => { last = ev.payload; })
  .then(() => b.event.listen("published", () => b.core.invoke("last:" + JSON.stringify(last))))
  .then(() => b.core.invoke("listening"));
</script></body></html>)HTML";

  ShellChild child;
  start_shell(child, {{"/index.html", page}}, [] {
    ShellHooks hooks;
    hooks.command_handler = [](std::string_view name) -> std::optional<CommandReply> {
      report(std::string(name));
      if (name != "listening") return CommandReply::nothing();
      static App app;
      app.shell = g_shell;
      int count = 0;  // changed only under the status lock
      auto publish = [&count](const char* who) {
        publish_status(app, [&](StatusPayload& s) {
          s.message = who;
          s.percent = ++count;
        });
      };
      std::thread worker([&] {
        for (int i = 0; i < 300; ++i) publish("worker");
      });
      for (int i = 0; i < 300; ++i) publish("main");
      worker.join();
      publish("main, last");
      // From another thread, as the worker's events were.
      std::thread([] { (void)g_shell->emit("published", "null"); }).join();
      return CommandReply::nothing();
    };
    return hooks;
  });

  const std::string last = child.wait_for("last:");
  ASSERT_NE(last, "");
  const json record = json::parse(last.substr(5), nullptr, false);
  EXPECT_EQ(record.value("message", ""), "main, last") << last;
  EXPECT_EQ(record.value("percent", 0), 601) << last;
  EXPECT_EQ(json::parse(testing::read_file(data_dir() / "desktop_status.json"), nullptr, false), record);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace larkspur
