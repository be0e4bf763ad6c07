// Startup figures of the launcher against its reference (bench_bare_window),
// both observed the same way from outside, in alternating runs:
//   painted  from the spawn until the process's window is viewable and at least
//            40 % of its pixels (sampled) show the loading page's ground colour
//            (X11 XGetImage every 4 ms);
//   memory   Rss and Pss of the UI process alone (/proc/PID/smaps_rollup) 2 s
//            after it painted; the web engine's helper processes are not counted;
//            also the launcher's after its hand-over to the backend's page;
//   cpu      utime+stime of the UI process over 10 s while the launcher waits
//            for a backend whose health never answers in time, in three more
//            alternating pairs (medians: the page's animation alone varies by
//            a point or two from one run to the next); for the launcher also
//            the share of its own worker threads.
// In the pairs the stand-in backend holds its health answer, so the launcher
// keeps showing the loading page like the reference: a hand-over would load a
// second page into the view, and every new page gets a window-sized drawing
// surface of its own while the old one is still shown.
// Run inside the private network namespace with a display:
//   DISPLAY=:63 scripts/netns-run.sh build-plain/bench/bench_startup [RUNS]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/launcher_run.h"
#include "support/temp_home.h"

// Last: Xlib defines macros (Status among them) that the project's headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace larkspur;
using namespace larkspur::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::optional<unsigned long> window_pid(Display* x, Window w) {
  static const Atom pid_atom = XInternAtom(x, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> pid;
  if (XGetWindowProperty(x, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count == 1 && format == 32) {
    pid = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

// The viewable top-level window of `pid`, searched below `from`.
std::optional<Window> viewable_window_of(Display* x, Window from, pid_t pid) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x, from, &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (window_pid(x, children[i]) == static_cast<unsigned long>(pid) && XGetWindowAttributes(x, children[i], &attributes) &&
        attributes.map_state == IsViewable && attributes.width > 200) {
      found = children[i];
    } else {
      found = viewable_window_of(x, children[i], pid);
    }
  }
  if (children) XFree(children);
  return found;
}

// The share of sampled pixels within 6 of the loading page's ground (#6FBCE8).
double ground_share(Display* x, Window w) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x, w, &attributes)) return 0;
  XImage* image = XGetImage(x, w, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  long near = 0, total = 0;
  for (int y = 0; y < attributes.height; y += 12) {
    for (int px = 0; px < attributes.width; px += 12) {
      const unsigned long pixel = XGetPixel(image, px, y);
      const int r = static_cast<int>((pixel >> 16) & 0xFF), g = static_cast<int>((pixel >> 8) & 0xFF),
                b = static_cast<int>(pixel & 0xFF);
      ++total;
      if (std::abs(r - 0x6F) <= 6 && std::abs(g - 0xBC) <= 6 && std::abs(b - 0xE8) <= 6) ++near;
    }
  }
  XDestroyImage(image);
  return total ? static_cast<double>(near) / static_cast<double>(total) : 0;
}

// Windows of other processes come and go between XQueryTree and the next
// request about them; Xlib's default handler would end the benchmark on the
// BadWindow that follows. The callers already treat a failed request as "no".
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct Observation {
  double mapped_ms = -1;
  double painted_ms = -1;
};

Observation observe(Display* x, pid_t pid, Clock::time_point spawned, std::chrono::seconds limit) {
  Observation seen;
  std::optional<Window> window;
  const auto deadline = spawned + limit;
  while (Clock::now() < deadline) {
    if (!window) {
      window = viewable_window_of(x, DefaultRootWindow(x), pid);
      if (window) seen.mapped_ms = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
    }
    if (window && ground_share(x, *window) >= 0.4) {
      seen.painted_ms = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
      return seen;
    }
    std::this_thread::sleep_for(4ms);
  }
  return seen;
}

struct Memory {
  long rss_kb = 0;
  long pss_kb = 0;
};

Memory memory_of(pid_t pid) {
  Memory memory;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key == "Rss:" && in >> value >> unit) memory.rss_kb = value;
    else if (key == "Pss:" && in >> value >> unit) memory.pss_kb = value;
  }
  return memory;
}

// utime + stime in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stol(field);
    if (index == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// CPU time of one thread in ns (the first field of schedstat), or 0 when it is gone.
long long thread_cpu_ns(const fs::path& task) {
  std::ifstream in(task / "schedstat");
  long long ns = 0;
  in >> ns;
  return ns;
}

std::string thread_name(const fs::path& task) {
  std::ifstream in(task / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// CPU time of the threads that are not the main one and still carry the
// process's name, which they inherit from the main thread: the ones the
// launcher starts itself (probes, model bootstrap, the backend's output
// reader). Threads of GLib and WebKit name themselves.
long long own_workers_cpu_ns(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    if (task.path().filename() == std::to_string(pid) || thread_name(task.path()) != "larkspur") continue;
    total += thread_cpu_ns(task.path());
  }
  return total;
}

struct Cpu {
  double percent = -1;          // the whole UI process, of one core
  double own_workers_percent = -1;
};

Cpu cpu_over(pid_t pid, std::chrono::seconds span) {
  const long before = cpu_ticks(pid);
  const long long workers_before = own_workers_cpu_ns(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const long after = cpu_ticks(pid);
  const long long workers_after = own_workers_cpu_ns(pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {100.0 * static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds,
          100.0 * static_cast<double>(workers_after - workers_before) / 1e9 / seconds};
}

struct Sample {
  Observation seen;
  Memory memory;
  Cpu cpu;
};

// One run of the reference, with a HOME of its own like the launcher's.
Sample run_reference(Display* x, const std::string& display, bool with_cpu) {
  const TempFolder home("larkspur-bare-home");
  SpawnOptions options;
  options.program = std::string(LARKSPUR_BINARY_DIR) + "/bench/bench_bare_window";
  options.env = home_env(home.path());
  options.env.insert(options.env.end(), {{"DISPLAY", display}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  options.out = StreamMode::Null;
  const auto spawned = Clock::now();
  Result<ChildProcess> child = spawn(options);
  Sample sample;
  if (child) {
    sample.seen = observe(x, child->pid(), spawned, 30s);
    std::this_thread::sleep_for(2s);
    sample.memory = memory_of(child->pid());
    if (with_cpu) sample.cpu = cpu_over(child->pid(), 10s);
    (void)child->kill();
    (void)child->wait();
  }
  return sample;
}

Sample run_launcher(Display* x, const std::string& display, const EnvVars& env, bool with_cpu) {
  Result<std::unique_ptr<LauncherRun>> run = LauncherRun::start(display, env);
  if (!run) return {};
  Sample sample;
  sample.seen = observe(x, (*run)->pid(), (*run)->started_at(), 30s);
  std::this_thread::sleep_for(2s);
  sample.memory = memory_of((*run)->pid());
  if (with_cpu) sample.cpu = cpu_over((*run)->pid(), 10s);
  ::kill((*run)->pid(), SIGTERM);
  (void)(*run)->wait_exit(20s);
  return sample;
}

struct Pair {
  Sample launcher;
  Sample reference;
};

// The launcher and the reference, in an order that alternates with `index`,
// so that neither always follows the other.
Pair alternating_pair(Display* x, const std::string& display, const EnvVars& env, int index, bool with_cpu) {
  Pair pair;
  if (index % 2 == 0) {
    pair.launcher = run_launcher(x, display, env, with_cpu);
    pair.reference = run_reference(x, display, with_cpu);
  } else {
    pair.reference = run_reference(x, display, with_cpu);
    pair.launcher = run_launcher(x, display, env, with_cpu);
  }
  return pair;
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  const char* display_env = std::getenv("DISPLAY");
  if (display_env == nullptr) {
    std::fprintf(stderr, "DISPLAY is not set\n");
    return 2;
  }
  const std::string display = display_env;
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) {
    std::fprintf(stderr, "cannot open display %s\n", display.c_str());
    return 2;
  }
  XSetErrorHandler(ignore_x_error);

  const EnvVars held_health{{"STANDIN_HEALTH_DELAY_MS", "600000"}};
  std::vector<double> l_mapped, l_painted, r_mapped, r_painted, l_rss, l_pss, r_rss, r_pss;
  std::printf("run  launcher mapped/painted ms  rss/pss kB   |  reference mapped/painted ms  rss/pss kB\n");
  // A warm-up pair, not counted: the first start also fills the page cache.
  (void)run_launcher(x, display, held_health, false);
  (void)run_reference(x, display, false);
  for (int i = 0; i < runs; ++i) {
    const auto [launcher, reference] = alternating_pair(x, display, held_health, i, false);
    std::printf("%3d  %8.1f / %8.1f  %7ld / %7ld  |  %8.1f / %8.1f  %7ld / %7ld\n", i + 1, launcher.seen.mapped_ms,
                launcher.seen.painted_ms, launcher.memory.rss_kb, launcher.memory.pss_kb, reference.seen.mapped_ms,
                reference.seen.painted_ms, reference.memory.rss_kb, reference.memory.pss_kb);
    std::fflush(stdout);
    if (launcher.seen.painted_ms < 0 || reference.seen.painted_ms < 0) continue;
    l_mapped.push_back(launcher.seen.mapped_ms);
    l_painted.push_back(launcher.seen.painted_ms);
    r_mapped.push_back(reference.seen.mapped_ms);
    r_painted.push_back(reference.seen.painted_ms);
    l_rss.push_back(static_cast<double>(launcher.memory.rss_kb));
    l_pss.push_back(static_cast<double>(launcher.memory.pss_kb));
    r_rss.push_back(static_cast<double>(reference.memory.rss_kb));
    r_pss.push_back(static_cast<double>(reference.memory.pss_kb));
  }

  // Memory once the launcher has handed the window over to a backend that answers at once.
  std::vector<double> h_rss, h_pss;
  for (int i = 0; i < 3; ++i) {
    const Sample handed_over = run_launcher(x, display, {}, false);
    if (handed_over.seen.painted_ms < 0) continue;
    h_rss.push_back(static_cast<double>(handed_over.memory.rss_kb));
    h_pss.push_back(static_cast<double>(handed_over.memory.pss_kb));
  }

  // CPU while the launcher waits for a backend that answers its health check only after 10 minutes.
  std::vector<double> l_cpu, r_cpu, l_workers;
  for (int i = 0; i < 3; ++i) {
    const auto [waiting, reference] = alternating_pair(x, display, held_health, i, true);
    std::printf("cpu %d  launcher %.2f %% (own worker threads %.3f %%)  |  reference %.2f %%\n", i + 1,
                waiting.cpu.percent, waiting.cpu.own_workers_percent, reference.cpu.percent);
    std::fflush(stdout);
    if (waiting.cpu.percent < 0 || reference.cpu.percent < 0) continue;
    l_cpu.push_back(waiting.cpu.percent);
    r_cpu.push_back(reference.cpu.percent);
    l_workers.push_back(waiting.cpu.own_workers_percent);
  }
  XCloseDisplay(x);

  std::printf("\nmedians over %zu pairs\n", l_painted.size());
  std::printf("  painted   launcher %.1f ms  reference %.1f ms  ratio %.3f\n", median(l_painted), median(r_painted),
              median(l_painted) / median(r_painted));
  std::printf("  mapped    launcher %.1f ms  reference %.1f ms  ratio %.3f\n", median(l_mapped), median(r_mapped),
              median(l_mapped) / median(r_mapped));
  std::printf("  RSS       launcher %.0f kB  reference %.0f kB  ratio %.3f\n", median(l_rss), median(r_rss),
              median(l_rss) / median(r_rss));
  std::printf("  PSS       launcher %.0f kB  reference %.0f kB  ratio %.3f\n", median(l_pss), median(r_pss),
              median(l_pss) / median(r_pss));
  std::printf("  after the hand-over (median of %zu): RSS %.0f kB, ratio %.3f; PSS %.0f kB, ratio %.3f\n", h_rss.size(),
              median(h_rss), median(h_rss) / median(r_rss), median(h_pss), median(h_pss) / median(r_pss));
  std::printf("  CPU over 10 s while waiting for a slow backend (median of %zu): launcher %.2f %% of one core, "
              "its own worker threads %.3f %%; reference %.2f %%\n",
              l_cpu.size(), median(l_cpu), median(l_workers), median(r_cpu));
  return 0;
}
