#include "support/bridge_flood.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/loopback_server.h"
#include "support/x_display.h"

namespace larkspur::testing {
namespace {

using nlohmann::json;

// The page asks for the next round trip as soon as one ends, and reports when
// the frame's messages and its last round trip have all been answered.
constexpr std::string_view kEmbeddedPage = R"HTML(<!doctype html><html><body><script>
const b = window.__LARKSPUR__;
let flooding = false, longest = 0, trips = 0, tripping = null;
async function roundTrips() {
  while (flooding) {
    const start = performance.now();
    await b.core.invoke("current_status").catch(() => {});
    longest = Math.max(longest, performance.now() - start);
    trips++;
  }
}
window.addEventListener("message", async e => {
  if (e.data === "ready") {
    await b.core.invoke("flood:start");
    flooding = true;
    tripping = roundTrips();
    e.source.postMessage("go", "*");
  } else if (e.data === "underway") {
    b.core.invoke("flood:underway");
  } else if (e.data && e.data.flooded) {
    flooding = false;
    await tripping;  // the round trip under way counts too
    b.core.invoke("flood:done " + JSON.stringify({
      longest_round_trip_ms: longest, round_trips: trips, posted: e.data.posted, refused: e.data.refused,
      other_answers: e.data.other, posting_ms: e.data.posting_ms, flood_ms: e.data.flood_ms}));
  }
});
</script><iframe src="http://127.0.0.1:PORT/flood.html?count=COUNT&bytes=BYTES&burst=BURST"></iframe>
</body></html>)HTML";

// Keyless messages of exactly the size limit, each naming a command in front.
constexpr std::string_view kFramePage = R"HTML(<!doctype html><html><body><script>
const q = new URLSearchParams(location.search);
const count = +q.get("count"), bytes = +q.get("bytes"), burst = +q.get("burst");
const h = window.webkit.messageHandlers.larkspur;
const head = '{"id":1,"cmd":"current_status","args":"', tail = '"}';
const message = head + "x".repeat(bytes - head.length - tail.length) + tail;
let refused = 0, other = 0, answered = 0;
function answer(text) {
  let error = "";
  try { error = JSON.parse(text).error; } catch (e) {}
  if (error === "Command current_status not allowed by ACL") refused++; else other++;
  if (++answered === Math.ceil(count / 10)) parent.postMessage("underway", "*");
}
window.addEventListener("message", e => {
  if (e.data !== "go") return;
  const start = performance.now();
  const answers = [];
  let sent = 0;
  (function post() {
    for (let i = 0; i < burst && sent < count; i++, sent++) answers.push(h.postMessage(message).then(answer, () => other++));
    if (sent < count) return setTimeout(post, 0);
    const posting_ms = performance.now() - start;
    Promise.all(answers).then(() => parent.postMessage(
        {flooded: true, posted: sent, refused, other, posting_ms, flood_ms: performance.now() - start}, "*"));
  })();
});
parent.postMessage("ready", "*");
</script></body></html>)HTML";

void replace(std::string& text, std::string_view name, const std::string& value) {
  text.replace(text.find(name), name.size(), value);
}

// A field of /proc/self/status in MiB (they are given in kB).
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024;
  return 0;
}

}  // namespace

// Queues a step to the main loop, waits until it runs, and again 10 ms later:
// the longest wait is how long the loop was held up.
class MainLoopLatency {
 public:
  explicit MainLoopLatency(const QueueOnMainLoop& queue) : thread_([this, queue] { probe(queue); }) {}
  ~MainLoopLatency() {
    {
      std::lock_guard guard(state_->mutex);
      state_->stop = true;
    }
    state_->changed.notify_all();
    thread_.join();
  }
  double longest_ms() {
    std::lock_guard guard(state_->mutex);
    return state_->longest_ms;
  }

 private:
  // Shared with the queued steps, which may run after the meter is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    uint64_t ran = 0;
    double longest_ms = 0;
  };

  void probe(const QueueOnMainLoop& queue) {
    for (uint64_t queued = 1;; ++queued) {
      const auto at = std::chrono::steady_clock::now();
      auto step = [state = state_, at] {
        const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - at;
        std::lock_guard guard(state->mutex);
        state->longest_ms = std::max(state->longest_ms, waited.count());
        ++state->ran;
        state->changed.notify_all();
      };
      if (!queue(step)) return;
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return state_->stop || state_->ran == queued; });
      if (state_->changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return state_->stop; })) return;
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

std::string flood_embedded_page(uint16_t port, const FloodPlan& plan) {
  std::string page(kEmbeddedPage);
  replace(page, "PORT", std::to_string(port));
  replace(page, "COUNT", std::to_string(plan.count));
  replace(page, "BYTES", std::to_string(plan.bytes));
  replace(page, "BURST", std::to_string(plan.burst));
  return page;
}

void add_flood_frame(httplib::Server& server) {
  server.Get("/flood.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kFramePage), "text/html");
  });
}

QueueOnMainLoop queue_of(Shell& shell) {
  return [&shell](std::function<void()> step) { return static_cast<bool>(shell.run_on_main_thread(std::move(step))); };
}

int run_flood_window(const std::function<void(uint16_t frame_port)>& window_side) {
  auto display = PrivateDisplay::start();
  if (!display) {
    std::fprintf(stderr, "display: %s\n", display.error().c_str());
    return 1;
  }
  setenv("DISPLAY", (*display)->name().c_str(), 1);
  // Bound now, served after the fork: a fork must not happen while a second thread runs.
  LoopbackServer frames;
  add_flood_frame(frames.server);
  const pid_t child = fork();
  if (child == -1) return 1;
  if (child == 0) {
    // As in the window tests: the web process draws in software, without compositing.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    window_side(frames.port());
    _exit(1);
  }
  frames.start();
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

FloodMeter::FloodMeter(QueueOnMainLoop queue) : queue_(std::move(queue)) {}

FloodMeter::~FloodMeter() = default;

bool FloodMeter::on_command(std::string_view name, std::optional<json>& figures) {
  if (name == "flood:start") {
    // Writing 5 resets the peak to the present size.
    std::ofstream("/proc/self/clear_refs") << "5";
    baseline_mib_ = status_mib("VmRSS:");
    latency_ = std::make_unique<MainLoopLatency>(queue_);
    return true;
  }
  if (name == "flood:underway") return true;
  constexpr std::string_view done = "flood:done ";
  if (!name.starts_with(done)) return false;
  json page = json::parse(name.substr(done.size()), nullptr, false);
  figures = page.is_object() ? std::move(page) : json::object();
  (*figures)["longest_loop_wait_ms"] = latency_ ? latency_->longest_ms() : -1.0;
  latency_.reset();
  (*figures)["baseline_mib"] = baseline_mib_;
  (*figures)["added_mib"] = status_mib("VmHWM:") - baseline_mib_;
  return true;
}

}  // namespace larkspur::testing
