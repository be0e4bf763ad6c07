#include "support/bridge_flood.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/sysinfo.h"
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
</script><iframe src="http://127.0.0.1:PORT/flood.html?count=COUNT&bytes=BYTES&burst=BURST&seconds=SECONDS&vary=VARY"></iframe>
</body></html>)HTML";

// Keyless messages of BYTES, each naming a command in front: the same text, or
// with VARY one id of its own each. The frame posts COUNT of them, or for
// SECONDS when that is above 0, BURST per turn of its script, and never waits
// for an answer before the next turn.
constexpr std::string_view kFramePage = R"HTML(<!doctype html><html><body><script>
const q = new URLSearchParams(location.search);
const count = +q.get("count"), bytes = +q.get("bytes"), burst = +q.get("burst"), seconds = +q.get("seconds");
const vary = q.get("vary") === "1";
const h = window.webkit.messageHandlers.larkspur;
const tail = '"}', filler = "x".repeat(bytes);
function messageWithId(id) {
  const head = '{"id":' + id + ',"cmd":"current_status","args":"';
  return head + filler.slice(0, bytes - head.length - tail.length) + tail;
}
const same = messageWithId(1);
let refused = 0, other = 0, answered = 0, sent = 0, posting = true, underway = false, start = 0, posting_ms = 0;
function markUnderway() {
  if (underway) return;
  underway = true;
  parent.postMessage("underway", "*");
}
function settle() {
  ++answered;
  if (seconds <= 0 && answered === Math.ceil(count / 10)) markUnderway();
  if (!posting && answered === sent) finish();
}
function answer(text) {
  let error = "";
  try { error = JSON.parse(text).error; } catch (e) {}
  if (error === "Command current_status not allowed by ACL") refused++; else other++;
  settle();
}
function finish() {
  parent.postMessage({flooded: true, posted: sent, refused, other, posting_ms, flood_ms: performance.now() - start}, "*");
}
function more() { return seconds > 0 ? performance.now() - start < seconds * 1000 : sent < count; }
window.addEventListener("message", e => {
  if (e.data !== "go") return;
  start = performance.now();
  (function post() {
    for (let i = 0; i < burst && more(); i++, sent++)
      h.postMessage(vary ? messageWithId(sent) : same).then(answer, () => { other++; settle(); });
    if (seconds > 0 && performance.now() - start >= seconds * 100) markUnderway();
    if (more()) return setTimeout(post, 0);
    posting = false;
    posting_ms = performance.now() - start;
    if (answered === sent) finish();
  })();
});
parent.postMessage("ready", "*");
</script></body></html>)HTML";

void replace(std::string& text, std::string_view name, const std::string& value) {
  text.replace(text.find(name), name.size(), value);
}

// A field of a /proc file of this process in MiB (they are given in kB).
double proc_mib(const char* file, std::string_view field) {
  std::ifstream status(file);
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024;
  return 0;
}

double status_mib(std::string_view field) { return proc_mib("/proc/self/status", field); }

// The resident memory of this process's children (the web engine's helper
// processes), in MiB.
double children_mib() {
  const ProcessTable table = scan_processes();
  double total = 0;
  for (const ProcessEntry& entry : table.entries) {
    if (entry.ppid == table.self && !entry.ended) {
      total += proc_mib(("/proc/" + std::to_string(entry.pid) + "/status").c_str(), "VmRSS:");
    }
  }
  return total;
}

// PSS counts a shared page by its share, so the libraries every WebKit process
// maps weigh less than in RSS.
double pss_mib() { return proc_mib("/proc/self/smaps_rollup", "Pss:"); }

std::atomic<std::chrono::steady_clock::time_point> g_close_asked;

}  // namespace

void print_figures(const std::string& what, json figures) {
  json memory = figures.contains("memory") ? std::move(figures["memory"]) : json();
  figures.erase("memory");
  std::printf("%s: %s\n", what.c_str(), figures.dump(2).c_str());
  if (!memory.is_null()) std::printf("memory each second [s, RSS added MiB, PSS added MiB]: %s\n", memory.dump().c_str());
  std::fflush(stdout);
}

void close_own_window_soon() {
  std::thread([] {
    const std::string display = std::getenv("DISPLAY");
    auto window = wait_for_window_of(display, getpid(), std::chrono::seconds(10));
    g_close_asked = std::chrono::steady_clock::now();
    if (!window || !request_close(display, *window)) {
      std::fprintf(stderr, "cannot ask the window to close\n");
      std::_Exit(1);
    }
  }).detach();
}

double ms_since_close_asked() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_close_asked.load()).count();
}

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

// A page that posts faster than the UI process reads keeps what it posted;
// past this the run ends rather than take the memory of a shared machine.
constexpr double kChildrenBoundMib = 4096;

// Reads this process's RSS and PSS, and its children's RSS, once a second
// from a thread of its own.
class MemorySampler {
 public:
  MemorySampler(double baseline_mib, double baseline_pss_mib) : thread_([this, baseline_mib, baseline_pss_mib] {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    do {
      const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
      const double rss = status_mib("VmRSS:") - baseline_mib, pss = pss_mib() - baseline_pss_mib;
      samples_.push_back({std::round(since.count() * 10) / 10, std::round(rss), std::round(pss)});
      peak_pss_ = std::max(peak_pss_, pss);
      peak_children_ = std::max(peak_children_, children_mib());
      if (peak_children_ > kChildrenBoundMib) {
        std::printf("the web engine's processes hold %.0f MiB: the flood outruns this process; ended\n",
                    peak_children_);
        std::fflush(stdout);
        _exit(1);
      }
    } while (!stop_changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; }));
  }) {}
  ~MemorySampler() { stop(); }

  void stop() {
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    stop_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // [[seconds, RSS added, PSS added], ...] and the peak PSS added; read once stopped.
  const json& samples() const { return samples_; }
  double peak_pss() const { return peak_pss_; }
  double peak_children() const { return peak_children_; }

 private:
  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stop_ = false;
  json samples_ = json::array();
  double peak_pss_ = 0;
  double peak_children_ = 0;
  std::thread thread_;  // last: it starts once the rest is ready
};

FloodPlan flood_plan_of(int argc, char** argv, bool& close_during) {
  FloodPlan plan;
  close_during = false;
  int position = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "close") {
      close_during = true;
    } else if (arg == "vary") {
      plan.vary = true;
    } else if (position++ == 0) {
      if (arg == "sustained") {
        plan.seconds = 60;
      } else if (arg.ends_with("s")) {
        plan.seconds = std::max(1, std::atoi(arg.c_str()));
      } else {
        plan.count = std::max(1, std::atoi(arg.c_str()));
      }
      plan.burst = plan.seconds > 0 ? 10 : plan.count;
    } else if (position == 2) {
      plan.burst = std::max(1, std::atoi(arg.c_str()));
    } else {
      plan.bytes = std::clamp<size_t>(std::strtoull(arg.c_str(), nullptr, 10), 64, FloodPlan{}.bytes);
    }
  }
  return plan;
}

std::string describe(const FloodPlan& plan) {
  const std::string what = " of " + std::to_string(plan.bytes) + " bytes, " + std::to_string(plan.burst) +
                           " per turn" + (plan.vary ? ", each with an id of its own" : "");
  if (plan.seconds > 0) return std::to_string(plan.seconds) + " s of messages" + what;
  return std::to_string(plan.count) + " messages" + what;
}

std::string flood_embedded_page(uint16_t port, const FloodPlan& plan) {
  std::string page(kEmbeddedPage);
  replace(page, "PORT", std::to_string(port));
  replace(page, "COUNT", std::to_string(plan.count));
  replace(page, "BYTES", std::to_string(plan.bytes));
  replace(page, "BURST", std::to_string(plan.burst));
  replace(page, "SECONDS", std::to_string(plan.seconds));
  replace(page, "VARY", plan.vary ? "1" : "0");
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
    baseline_pss_mib_ = pss_mib();
    latency_ = std::make_unique<MainLoopLatency>(queue_);
    memory_ = std::make_unique<MemorySampler>(baseline_mib_, baseline_pss_mib_);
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
  (*figures)["baseline_pss_mib"] = baseline_pss_mib_;
  if (memory_) {
    memory_->stop();
    (*figures)["added_pss_mib"] = memory_->peak_pss();
    (*figures)["engine_processes_peak_mib"] = memory_->peak_children();
    (*figures)["memory"] = memory_->samples();
    memory_.reset();
  }
  return true;
}

}  // namespace larkspur::testing
