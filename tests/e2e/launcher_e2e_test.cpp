// The real launcher, end to end: each case starts the tree's larkspur in a real
// window on a private X display, with a fresh HOME, the stand-in backend next
// to it and, where the case says so, the stand-in runtime on PATH or already
// running; it then checks the log, the sequence of status records, what the
// backend was asked for, the window's picture, what is left afterwards and
// whether the ports are free.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/ollama_store.h"
#include "platform/sysinfo.h"
#include "runtime/locations.h"
#include "support/files.h"
#include "support/launcher_run.h"
#include "support/processes.h"
#include "support/sockets.h"
#include "support/standin_backend.h"
#include "support/temp_folder.h"
#include "support/waits.h"
#include "support/x_display.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace larkspur::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kBackendPort = 7860;
constexpr const char* kNoEngine = "No se pudo descargar el motor local. La app abrirá sin IA.";
constexpr const char* kLoading = "Cargando la aplicación...";
constexpr const char* kEarlyClose = "CloseRequested temprano ignorado hasta iniciar el splash";
constexpr const char* kFirstSplash = "WebView navigate OK -> http://127.0.0.1:7860/__splash/";
constexpr const char* kRuntimeReady = "Ollama HTTP API lista en 127.0.0.1:11434";

// A record of desktop_status.json, matched on the fields that matter to a step.
struct Expect {
  std::string phase;
  std::string message;
  std::optional<int> percent;
  bool matches(const json& record) const {
    return record.value("phase", "") == phase && (message.empty() || record.value("message", "") == message) &&
           (!percent || record.value("percent", -2) == *percent);
  }
};

std::string describe(const std::vector<json>& records) {
  std::string text;
  for (const json& record : records) text += record.dump() + "\n";
  return text;
}

// Whether the records hold each expectation, in this order (others may come between).
bool in_order(const std::vector<json>& records, const std::vector<Expect>& steps) {
  size_t step = 0;
  for (const json& record : records) {
    if (step < steps.size() && steps[step].matches(record)) ++step;
  }
  return step == steps.size();
}

bool ready_record(const json& record) {
  return Expect{"ready", "Abriendo la aplicación...", 100}.matches(record) && record.value("canContinue", false) &&
         record.value("ollamaDone", false);
}

// The web view asked for the splash page first and then for the editor ("/").
::testing::AssertionResult splash_then_editor(const std::vector<BackendRequest>& requests) {
  std::optional<size_t> splash, root;
  std::string seen;
  for (size_t i = 0; i < requests.size(); ++i) {
    const BackendRequest& request = requests[i];
    seen += request.method + " " + request.path + (request.from_webkit ? " (web view)\n" : "\n");
    if (!request.from_webkit || request.method != "GET") continue;
    if (!splash && request.path == "/__splash/") splash = i;
    if (!root && request.path == "/") root = i;
  }
  if (splash && root && *splash < *root) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the web view did not ask for /__splash/ and then /:\n" << seen;
}

bool web_view_asked_for_editor(const LauncherRun& run) {
  for (const BackendRequest& request : run.backend_requests()) {
    if (request.from_webkit && request.method == "GET" && request.path == "/") return true;
  }
  return false;
}

// A number among the "key=value" lines written by the stand-in runtime at its start.
std::optional<pid_t> runtime_field(const fs::path& file, const std::string& key) {
  const std::map<std::string, std::string> fields = read_env_file(file);
  const auto field = fields.find(key);
  if (field == fields.end()) return std::nullopt;
  return static_cast<pid_t>(std::stol(field->second));
}

// The pid the stand-in runtime wrote for its runner process.
std::optional<pid_t> runner_pid(const fs::path& file) {
  const std::string text = read_file(file);
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

// The launcher ended with `code`, nothing of the run is left and the ports are free.
void expect_exit_leaving_nothing(LauncherRun& run, int code, const std::vector<uint16_t>& ports) {
  EXPECT_EQ(run.wait_exit(30s), std::optional<int>(code)) << run.log();
  EXPECT_TRUE(eventually([&] { return run.processes_left().empty(); }, 5s))
      << "left over: " << run.processes_left().size() << " process(es)";
  for (uint16_t port : ports) EXPECT_TRUE(eventually([&] { return port_free(port); }, 3s)) << "port " << port;
  EXPECT_TRUE(run.torn_status_texts().empty()) << run.torn_status_texts().front();
}

void expect_clean_exit(LauncherRun& run, const std::vector<uint16_t>& ports) {
  expect_exit_leaving_nothing(run, 0, ports);
}

// The stop ran once: its reason line and its end line, and nothing more of it.
void expect_one_shutdown(const std::string& log, const std::string& reason) {
  EXPECT_EQ(count_of(log, "shutdown_app: "), 2u) << log;
  EXPECT_EQ(count_of(log, "shutdown_app: " + reason + "\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "shutdown_app: procesos propios terminados y puertos liberados\n"), 1u) << log;
}

// What the loading page's picture shows: the light-blue ground, the artwork
// above the bar, the bar (its track and the accent fill) and text below it.
struct LoadingPagePicture {
  double ground_share = 0;
  int track_top = -1;
  int track_bottom = -1;
  long art_pixels = 0;
  long fill_pixels = 0;
  long text_pixels = 0;
};

LoadingPagePicture read_loading_page(const Image& image) {
  const Rgb ground = rgb_of(0x6FBCE8);
  const Rgb accent = rgb_of(0x8FBF3A);
  // The track: rgba(22, 50, 74, 0.15) over the ground.
  const Rgb track{98, 167, 208};
  const Rgb text = rgb_of(0x16324A);
  LoadingPagePicture picture;
  long ground_pixels = 0;
  for (int y = 0; y < image.height; ++y) {
    int bar_pixels = 0;
    for (int x = 0; x < image.width; ++x) {
      const Rgb pixel = image.at(x, y);
      if (near(pixel, ground, 6)) ++ground_pixels;
      if (near(pixel, track, 6) || near(pixel, accent, 10)) ++bar_pixels;
    }
    // The bar is 300 pixels wide; a row of the artwork never holds that much of its colours.
    if (bar_pixels >= 200 && picture.track_top < 0) picture.track_top = y;
    if (bar_pixels >= 200 && picture.track_top >= 0 && y - picture.track_bottom <= 1) picture.track_bottom = y;
    if (picture.track_bottom < 0 && picture.track_top == y) picture.track_bottom = y;
  }
  picture.ground_share = static_cast<double>(ground_pixels) / (static_cast<double>(image.width) * image.height);
  if (picture.track_top < 0) return picture;
  const int centre = image.width / 2;
  // The artwork: 420 pixels at most, centred, above the subtitle and the bar.
  for (int y = 0; y < picture.track_top - 40; ++y) {
    for (int x = std::max(0, centre - 230); x < std::min(image.width, centre + 230); ++x) {
      if (!near(image.at(x, y), ground, 30)) ++picture.art_pixels;
    }
  }
  for (int y = picture.track_top; y <= picture.track_bottom; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (near(image.at(x, y), accent, 10)) ++picture.fill_pixels;
    }
  }
  // The percentage and status lines below the bar.
  for (int y = picture.track_bottom + 1; y < std::min(image.height, picture.track_bottom + 80); ++y) {
    for (int x = std::max(0, centre - 240); x < std::min(image.width, centre + 240); ++x) {
      if (near(image.at(x, y), text, 40) || near(image.at(x, y), rgb_of(0x3E7A12), 40)) ++picture.text_pixels;
    }
  }
  return picture;
}

std::string describe(const LoadingPagePicture& p) {
  return "ground share " + std::to_string(p.ground_share) + ", track rows " + std::to_string(p.track_top) + ".." +
         std::to_string(p.track_bottom) + ", artwork pixels " + std::to_string(p.art_pixels) + ", fill pixels " +
         std::to_string(p.fill_pixels) + ", text pixels " + std::to_string(p.text_pixels);
}

bool shows_loading_page(const LoadingPagePicture& p, long min_fill) {
  return p.ground_share > 0.4 && p.track_top >= 0 && p.art_pixels > 10000 && p.fill_pixels >= min_fill &&
         p.text_pixels > 30;
}

// Pictures of the window until one shows the loading page (the indeterminate
// fill slides in and out of the track), or the time is up; the last reading.
LoadingPagePicture wait_for_loading_page(const std::string& display, const std::string& window, long min_fill,
                                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  LoadingPagePicture last;
  do {
    if (Result<Image> shot = screenshot_window(display, window)) {
      last = read_loading_page(*shot);
      if (shows_loading_page(last, min_fill)) return last;
    }
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < deadline);
  return last;
}

class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<PrivateDisplay>> started = PrivateDisplay::start();
    ASSERT_TRUE(started) << started.error();
    display_ = std::move(*started);
  }

  LauncherRun& launch(const EnvVars& env, const std::function<void(const fs::path&)>& prepare = {}) {
    Result<std::unique_ptr<LauncherRun>> started = LauncherRun::start(display_->name(), env, prepare);
    if (!started) ADD_FAILURE() << started.error();
    run_ = std::move(*started);
    return *run_;
  }

  std::string window_of(LauncherRun& run) {
    Result<std::string> window = wait_for_window_of(display_->name(), run.pid(), 30s);
    EXPECT_TRUE(window) << window.error();
    return window ? *window : "";
  }

  void close_window(const std::string& window) {
    Status closed = request_close(display_->name(), window);
    EXPECT_TRUE(closed) << closed.error();
  }

  // The usual end: the window closed, one stop, nothing left, ports free.
  void close_and_expect_one_clean_stop(LauncherRun& run, const std::string& window) {
    close_window(window);
    expect_clean_exit(run, {kBackendPort, OLLAMA_PORT});
    expect_one_shutdown(run.log(), "close requested (main)");
  }

  std::unique_ptr<PrivateDisplay> display_;
  std::unique_ptr<LauncherRun> run_;
};

TEST_F(LauncherE2E, NoRuntimeAndNoNetworkStillReachesTheEditor) {
  LauncherRun& run = launch({});
  const std::string window = window_of(run);
  // The process keeps its own name, the one ps, top and pgrep show.
  EXPECT_EQ(read_file("/proc/" + std::to_string(run.pid()) + "/comm"), "larkspur\n");
  ASSERT_TRUE(run.wait_for_status(ready_record, 60s)) << describe(run.status_records()) << run.log();
  ASSERT_TRUE(eventually([&] { return web_view_asked_for_editor(run); }, 20s)) << run.log();

  const std::string log = run.log();
  EXPECT_NE(log.find("Descargando https://"), std::string::npos) << log;
  EXPECT_NE(log.find("No se pudo instalar Ollama portable: "), std::string::npos) << log;
  EXPECT_NE(log.find("Omitiendo pull: API Ollama no disponible"), std::string::npos) << log;
  EXPECT_EQ(log.find("Ollama iniciado por Moorland"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "WebView navigate OK -> http://127.0.0.1:7860/__splash/\n"), 1u) << log;
  // The status file promises the newest record only: records that last a few
  // milliseconds may be replaced before a reader sees them, so only the lasting
  // ones are checked there, and the steps between them in the log.
  EXPECT_TRUE(in_order(run.status_records(), {{"warning", kNoEngine, -1}, {"ready", "Abriendo la aplicación...", 100}}))
      << describe(run.status_records());
  const std::string steps = run.log();
  const size_t download = steps.find("Descargando https://");
  ASSERT_NE(download, std::string::npos) << steps;
  EXPECT_NE(steps.find("No se pudo instalar Ollama portable: descarga Ollama: ", download), std::string::npos) << steps;
  EXPECT_TRUE(splash_then_editor(run.backend_requests()));

  close_and_expect_one_clean_stop(run, window);
}

// The web engine keeps its storage (the pages' local storage, HSTS) and its
// caches below the data folder, not where it would by itself: folders named
// after the program below the XDG data and cache folders.
TEST_F(LauncherE2E, TheWebEngineKeepsItsFilesInTheDataFolder) {
  LauncherRun& run = launch({});
  const std::string window = window_of(run);
  ASSERT_TRUE(eventually([&] { return web_view_asked_for_editor(run); }, 60s)) << run.log();
  close_and_expect_one_clean_stop(run, window);

  for (const fs::path& own : {run.home() / ".cache" / "larkspur", run.home() / ".local" / "share" / "larkspur"}) {
    EXPECT_FALSE(fs::exists(own)) << own;
  }
  for (const char* kept : {"data", "cache"}) {
    const fs::path folder = run.data_dir() / "webkit" / kept;
    std::error_code ec;
    EXPECT_TRUE(fs::is_directory(folder) && !fs::is_empty(folder, ec)) << folder;
  }
}

TEST_F(LauncherE2E, RuntimeOnPathPullsTheModelShowsTheBarAndIsStoppedWithItsGroup) {
  RuntimeOnPath runtime;
  const fs::path env_file = runtime.env_file();
  const fs::path runner_file = runtime.runner_file();
  // The pull holds at 25 % until the picture below is taken.
  const fs::path hold = runtime.folder() / "release-pull";
  LauncherRun& run = launch(
      runtime.launcher_env({{"OLLAMA_FAKE_PULL_DELAY_MS", "600"}, {"OLLAMA_FAKE_PULL_HOLD_FILE", hold.string()}}));
  const std::string window = window_of(run);

  ASSERT_TRUE(run.wait_for_status([](const json& r) { return Expect{"downloading", "", 25}.matches(r); }, 60s))
      << describe(run.status_records()) << run.log();
  // Mid-pull: the page polls every 400 ms and the fill eases in over 400 ms.
  const LoadingPagePicture mid_pull = wait_for_loading_page(display_->name(), window, 400, 30s);
  EXPECT_TRUE(shows_loading_page(mid_pull, 400)) << describe(mid_pull);
  write_file(hold, "");

  ASSERT_TRUE(run.wait_for_status(ready_record, 60s)) << describe(run.status_records()) << run.log();
  ASSERT_TRUE(eventually([&] { return web_view_asked_for_editor(run); }, 20s)) << run.log();

  const std::optional<pid_t> server = runtime_field(env_file, "pid");
  const std::optional<pid_t> group = runtime_field(env_file, "pgid");
  const std::optional<pid_t> runner = runner_pid(runner_file);
  ASSERT_TRUE(server && group) << read_file(env_file);
  EXPECT_EQ(*server, *group) << "the runtime leads a process group of its own";
  EXPECT_NE(*group, ::getpgid(run.pid()));

  const std::string model = select_model();
  EXPECT_EQ(read_file(run.data_dir() / "ollama" / "active_model.txt"), model);
  const std::string log = run.log();
  EXPECT_NE(log.find("Arrancando Ollama del PATH (la app lo detendra al cerrar)"), std::string::npos) << log;
  EXPECT_NE(log.find("Ollama iniciado por Moorland (pid " + std::to_string(*server) + ")"), std::string::npos) << log;
  EXPECT_NE(log.find("Modelo " + model + " listo en /api/tags"), std::string::npos) << log;
  // Only records that last (each pull line is paced) are checked in the file.
  EXPECT_TRUE(in_order(run.status_records(), {{"downloading", "Descargando el modelo - 25%", 25},
                                              {"downloading", "Descargando el modelo - 50%", 50},
                                              {"downloading", "Descargando el modelo - 75%", 75},
                                              {"downloading", "Descargando el modelo - 100%", 100},
                                              {"ready", "Abriendo la aplicación...", 100}}))
      << describe(run.status_records());
  EXPECT_TRUE(splash_then_editor(run.backend_requests()));

  close_window(window);
  expect_clean_exit(run, {kBackendPort, OLLAMA_PORT});
  EXPECT_FALSE(alive(*server));
  ASSERT_TRUE(runner);
  EXPECT_FALSE(alive(*runner)) << "the runtime's group member";
  expect_one_shutdown(run.log(), "close requested (main)");
  EXPECT_NE(run.log().find("kill_ollama_child: OK"), std::string::npos);
}

TEST_F(LauncherE2E, RuntimeAlreadyRunningWithTheModelIsUsedAndLeftRunning) {
  RuntimeOnPath folder;
  const fs::path models = folder.folder() / "models";
  fs::create_directories(models);
  std::ofstream(models / standin_model_file(select_model())) << select_model();
  SpawnOptions serve;
  serve.program = standin_runtime_path();
  serve.args = {"serve"};
  serve.env = {{"OLLAMA_HOST", "127.0.0.1:11434"}, {"OLLAMA_MODELS", models.string()}};
  serve.out = StreamMode::Null;
  serve.err = StreamMode::Null;
  serve.new_process_group = true;
  Result<ChildProcess> outside = spawn(serve);
  ASSERT_TRUE(outside) << outside.error();
  ASSERT_TRUE(wait_until_accepts(OLLAMA_PORT));

  LauncherRun& run = launch({});
  const std::string window = window_of(run);
  EXPECT_TRUE(run.wait_for_status([](const json& r) { return Expect{"ready", "El modelo ya está en este equipo.", 100}.matches(r); },
                                  60s))
      << describe(run.status_records());
  ASSERT_TRUE(run.wait_for_status(ready_record, 60s)) << describe(run.status_records()) << run.log();
  ASSERT_TRUE(eventually([&] { return web_view_asked_for_editor(run); }, 20s)) << run.log();
  const std::string log = run.log();
  EXPECT_NE(log.find("Ollama del sistema ya responde en :11434 (no se detendra al cerrar)"), std::string::npos) << log;
  EXPECT_NE(log.find("Modelo " + select_model() + " ya estaba descargado"), std::string::npos) << log;
  EXPECT_TRUE(in_order(run.status_records(), {{"ollama", "El motor local ya está en ejecución.", -1},
                                              {"ready", "El modelo ya está en este equipo.", 100},
                                              {"ready", "Abriendo la aplicación...", 100}}))
      << describe(run.status_records());

  close_window(window);
  expect_clean_exit(run, {kBackendPort});
  EXPECT_TRUE(alive(outside->pid())) << "a runtime the launcher did not start is left running";
  EXPECT_TRUE(port_accepts(OLLAMA_PORT));
  EXPECT_EQ(run.log().find("kill_ollama_child"), std::string::npos) << run.log();
  expect_one_shutdown(run.log(), "close requested (main)");

  ::kill(outside->pid(), SIGTERM);
  EXPECT_TRUE(outside->wait());
}

TEST_F(LauncherE2E, BackendWithoutHealthKeepsTheEmbeddedLoadingPage) {
  LauncherRun& run = launch({{"STANDIN_HEALTH_STATUS", "503"}});
  const std::string window = window_of(run);
  ASSERT_TRUE(run.wait_for_status([](const json& r) { return Expect{"warning", kNoEngine, -1}.matches(r); }, 30s))
      << describe(run.status_records()) << run.log();
  // The embedded page in the real window: artwork, the sliding bar and the text under it.
  const LoadingPagePicture embedded = wait_for_loading_page(display_->name(), window, 50, 10s);
  EXPECT_TRUE(shows_loading_page(embedded, 50)) << describe(embedded);

  // 120 tries 500 ms apart before the watchdog gives up.
  EXPECT_TRUE(run.wait_for_log("ERROR: /api/health no respondio; sidecar caido", 100s)) << run.log();
  EXPECT_TRUE(run.wait_for_status([](const json& r) { return Expect{"loading-ui", kLoading, -1}.matches(r); }, 20s))
      << describe(run.status_records());
  const std::string log = run.log();
  EXPECT_EQ(log.find("WebView navigate OK"), std::string::npos) << log;
  for (const BackendRequest& request : run.backend_requests()) {
    EXPECT_FALSE(request.from_webkit) << "the web view asked for " << request.path;
  }

  close_and_expect_one_clean_stop(run, window);
}

// Zombies whose parent is the process.
size_t zombies_under(pid_t parent) {
  size_t zombies = 0;
  for (const ProcessEntry& entry : scan_processes().entries) {
    if (entry.ended && entry.ppid == static_cast<uint32_t>(parent)) ++zombies;
  }
  return zombies;
}

// A backend that leaves a short-lived helper 20 times a second: the ended
// helpers never pile up waiting on the launcher to collect them.
TEST_F(LauncherE2E, HelpersTheBackendLeftDoNotPileUpAsZombies) {
  // A folder of its own: pids repeat across the private namespaces that runs beside this one use.
  const TempFolder folder("larkspur-orphans");
  const fs::path count_file = folder.path() / "count";
  LauncherRun& run = launch({{"STANDIN_ORPHAN_EVERY_MS", "50"}, {"STANDIN_ORPHAN_COUNT_FILE", count_file.string()}});
  const std::string window = window_of(run);
  auto left_so_far = [&] {
    const std::string text = read_file(count_file);
    return text.empty() ? 0L : std::stol(text);
  };
  size_t most = 0;
  // Sampled until the backend has left 60 helpers, three seconds at its pace.
  EXPECT_TRUE(eventually([&] {
    most = std::max(most, zombies_under(run.pid()));
    return left_so_far() >= 60;
  }, 60s)) << run.log();
  EXPECT_LE(most, 10u);
  close_and_expect_one_clean_stop(run, window);
}

TEST_F(LauncherE2E, EarlyCloseIsRefusedAndAfterTwoSecondsStopsEverything) {
  RuntimeOnPath runtime;
  const fs::path env_file = runtime.env_file();
  // A backend that never turns healthy: no navigation, so only the time lets the window close.
  const EnvVars env = runtime.launcher_env({{"STANDIN_HEALTH_STATUS", "503"}});
  // The close is asked for as soon as the window shows. On a loaded machine
  // that can be 2 s after the setup already, and the launcher rightly accepts
  // it: that run ends there, and a new one tries again.
  std::optional<Clock::time_point> setup;
  std::string window;
  bool refused = false;
  for (int launches = 0; launches < 3 && !refused; ++launches) {
    LauncherRun& run = launch(env);
    setup = run.wait_for_log("Puerto backend elegido: ", 30s);
    ASSERT_TRUE(setup) << run.log();
    window = window_of(run);
    ASSERT_FALSE(window.empty());
    close_window(window);
    ASSERT_TRUE(eventually(
        [&] {
          const std::string log = run.log();
          return log.find(kEarlyClose) != std::string::npos || log.find("shutdown_app: ") != std::string::npos;
        },
        30s))
        << "the close was neither refused nor accepted\n" << run.log();
    refused = run.log().find(kEarlyClose) != std::string::npos;
    if (!refused) expect_clean_exit(run, {kBackendPort, OLLAMA_PORT});
  }
  ASSERT_TRUE(refused) << "in three launches no close came within 2 s of the setup";
  LauncherRun& run = *run_;
  EXPECT_FALSE(run.wait_exit(300ms)) << "a refused close keeps the launcher running";

  ASSERT_TRUE(run.wait_for_log(kRuntimeReady, 30s)) << run.log();
  const std::optional<pid_t> server = runtime_field(env_file, "pid");
  ASSERT_TRUE(server);
  // The setup line was seen after the launcher wrote it: 2.3 s after seeing it
  // is more than 2 s after the launcher's own start, whatever the load.
  std::this_thread::sleep_until(*setup + 2300ms);
  close_window(window);
  expect_clean_exit(run, {kBackendPort, OLLAMA_PORT});
  EXPECT_FALSE(alive(*server));
  const std::string log = run.log();
  EXPECT_EQ(count_of(log, kEarlyClose), 1u) << log;
  EXPECT_EQ(log.find("WebView navigate OK"), std::string::npos) << log;
  EXPECT_NE(log.find("kill_backend_child: OK"), std::string::npos) << log;
  EXPECT_NE(log.find("kill_ollama_child: OK"), std::string::npos) << log;
  // The exit request and the exit that follow only wait for the stop under way.
  expect_one_shutdown(log, "close requested (main)");
}

// The first name server of /etc/resolv.conf.
std::string name_server() {
  std::istringstream lines(read_file("/etc/resolv.conf"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, address;
    if (words >> key >> address && key == "nameserver") return address;
  }
  return "";
}

// A name server inside this private namespace that reads queries and never
// answers, so that a download's name lookup hangs; the socket, or -1.
int silent_name_server() {
  const std::string address = name_server();
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(53);
  if (address.empty() || ::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return -1;
  SpawnOptions add;
  add.program = "ip";
  add.args = {"addr", "add", address + "/32", "dev", "lo"};
  add.err = StreamMode::Null;
  if (!address.starts_with("127.")) (void)run_and_wait(add);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends of a run with backends that do not stop easily: a one-file backend
// (the started process forks the server that holds the port), one that also
// ignores TERM; and ends in the middle of a step: a model pull, a runtime
// download whose name lookup hangs. However the run ends, nothing of it
// survives and the stop runs once. SIGTERM, SIGHUP (the terminal went away)
// and SIGQUIT are exit requests; a lost display ends the launcher with 1 after
// its stop.
enum class Ending { CloseWindow, Terminate, HangUp, Quit, LoseDisplay };
// What the run has reached when it is ended.
enum class Moment { EditorShown, MidPull, MidDownload };

struct StopCase {
  const char* name;
  EnvVars backend;
  bool runtime_on_path;
  Moment moment;
  Ending ending;
  int exit_code;
  const char* reason;
  const char* never_logged = nullptr;  // the step under way did not run to its end
  const char* never_written = nullptr;  // a file of the data folder that step would have written
};

const EnvVars kOneFile = {{"STANDIN_ONEFILE", "1"}};
const EnvVars kOneFileIgnoringTerm = {{"STANDIN_ONEFILE", "1"}, {"STANDIN_IGNORE_TERM", "1"}};
// Helpers that left the backend's tree, its group or its session.
const EnvVars kHelpersThatLeft = {
    {"STANDIN_SUBSHELL_HELPER", "1"}, {"STANDIN_SETSID_HELPER", "1"}, {"STANDIN_JOIN_GROUP", "1"}};
// A pull whose lines come a second apart.
const EnvVars kSlowPull = {{"OLLAMA_FAKE_PULL_DELAY_MS", "1000"}};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class LauncherStop : public LauncherE2E, public ::testing::WithParamInterface<StopCase> {};

TEST_P(LauncherStop, NothingSurvivesAndTheStopRunsOnce) {
  const StopCase& c = GetParam();
  std::optional<RuntimeOnPath> runtime;
  if (c.runtime_on_path) runtime.emplace();
  int silent = -1;
  if (c.moment == Moment::MidDownload) {
    silent = silent_name_server();
    ASSERT_GE(silent, 0) << "cannot stand in for the name server " << name_server();
  }
  LauncherRun& run = launch(runtime ? runtime->launcher_env(c.backend) : c.backend);
  const std::string window = window_of(run);
  switch (c.moment) {
    case Moment::EditorShown:
      ASSERT_TRUE(run.wait_for_log(kFirstSplash, 60s)) << run.log();
      if (runtime) {
        ASSERT_TRUE(run.wait_for_log(kRuntimeReady, 30s)) << run.log();
      }
      break;
    case Moment::MidPull:
      ASSERT_TRUE(run.wait_for_status([](const json& r) { return Expect{"downloading", "", 25}.matches(r); }, 60s))
          << describe(run.status_records()) << run.log();
      break;
    case Moment::MidDownload: {
      ASSERT_TRUE(run.wait_for_log("Descargando https://", 60s)) << run.log();
      // The download's name lookup reached the silent server: from here it hangs.
      pollfd lookup{silent, POLLIN, 0};
      ASSERT_EQ(::poll(&lookup, 1, 60000), 1) << "the download asked no name server\n" << run.log();
      break;
    }
  }
  switch (c.ending) {
    case Ending::CloseWindow: close_window(window); break;
    case Ending::Terminate: ::kill(run.pid(), SIGTERM); break;
    case Ending::HangUp: ::kill(run.pid(), SIGHUP); break;
    case Ending::Quit: ::kill(run.pid(), SIGQUIT); break;
    case Ending::LoseDisplay: display_->kill_server(); break;
  }
  expect_exit_leaving_nothing(run, c.exit_code, {kBackendPort, OLLAMA_PORT});
  const std::string log = run.log();
  expect_one_shutdown(log, c.reason);
  EXPECT_NE(log.find("kill_backend_child: OK"), std::string::npos) << log;
  if (runtime) {
    EXPECT_NE(log.find("kill_ollama_child: OK"), std::string::npos) << log;
  }
  if (c.never_logged) {
    EXPECT_EQ(log.find(c.never_logged), std::string::npos) << log;
  }
  if (c.never_written) {
    EXPECT_FALSE(fs::exists(run.data_dir() / c.never_written));
  }
  if (silent >= 0) ::close(silent);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LauncherStop,
    ::testing::Values(
        StopCase{"OneFileBackendClosed", kOneFile, false, Moment::EditorShown, Ending::CloseWindow, 0,
                 "close requested (main)"},
        StopCase{"BackendIgnoringTermClosed", kOneFileIgnoringTerm, false, Moment::EditorShown, Ending::CloseWindow, 0,
                 "close requested (main)"},
        StopCase{"HelpersThatLeftTheBackendClosed", kHelpersThatLeft, false, Moment::EditorShown,
                 Ending::CloseWindow, 0, "close requested (main)"},
        StopCase{"HangUpSignal", kOneFileIgnoringTerm, true, Moment::EditorShown, Ending::HangUp, 0, "exit requested"},
        StopCase{"QuitSignal", kOneFileIgnoringTerm, true, Moment::EditorShown, Ending::Quit, 0, "exit requested"},
        StopCase{"LostDisplay", kOneFileIgnoringTerm, true, Moment::EditorShown, Ending::LoseDisplay, 1,
                 "display connection lost"},
        StopCase{"TerminatedMidPull", kSlowPull, true, Moment::MidPull, Ending::Terminate, 0, "exit requested",
                 "Descargando el modelo - 100%", "ollama/active_model.txt"},
        StopCase{"TerminatedWhileTheRuntimeDownloadHangs", {}, false, Moment::MidDownload, Ending::Terminate, 0,
                 "exit requested", "No se pudo instalar Ollama portable"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A FIFO, a directory or a socket where the launcher keeps one of its files:
// the window opens, the model phase ends, the window closes and the launcher
// ends with 0, leaving nothing behind. What stood there is left as it was
// (a status record replaces a FIFO or a socket, as it replaces any file).
struct SpecialFileCase {
  const char* name;
  const char* path;  // below the data directory
  SpecialFile kind;
  bool runtime_on_path;  // a pull, so that the active model is written
};

void PrintTo(const SpecialFileCase& c, std::ostream* out) { *out << c.name; }

class LauncherSpecialFile : public LauncherE2E, public ::testing::WithParamInterface<SpecialFileCase> {};

TEST_P(LauncherSpecialFile, StartsClosesAndEndsCleanly) {
  const SpecialFileCase& c = GetParam();
  std::optional<RuntimeOnPath> runtime;
  if (c.runtime_on_path) runtime.emplace();
  LauncherRun& run = launch(runtime ? runtime->launcher_env() : EnvVars{}, [&](const fs::path& data) {
    ASSERT_TRUE(make_special_file(data / c.path, c.kind));
  });
  const fs::path special = run.data_dir() / c.path;
  const bool log_broken = std::string_view(c.path) == "logs/ollama.log";
  const bool status_broken = std::string_view(c.path) == "desktop_status.json";
  const std::string window = window_of(run);
  // The model phase ended: the log says so, or else the status file does.
  if (log_broken) {
    ASSERT_TRUE(run.wait_for_status([](const json& r) { return r.value("ollamaDone", false); }, 90s))
        << describe(run.status_records());
  } else {
    ASSERT_TRUE(run.wait_for_log("ollama_done=true", 90s)) << run.log();
  }
  if (runtime) {
    EXPECT_NE(run.log().find("No se pudo guardar el modelo activo: " + special.string() + ": not a regular file"),
              std::string::npos)
        << run.log();
  }
  close_window(window);
  expect_clean_exit(run, {kBackendPort, OLLAMA_PORT});
  if (!log_broken) expect_one_shutdown(run.log(), "close requested (main)");
  struct stat info {};
  ASSERT_EQ(::lstat(special.c_str(), &info), 0);
  if (status_broken && c.kind != SpecialFile::Directory) {
    EXPECT_TRUE(S_ISREG(info.st_mode));
  } else {
    EXPECT_FALSE(S_ISREG(info.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(
    InTheDataDirectory, LauncherSpecialFile,
    ::testing::Values(SpecialFileCase{"FifoAtTheLog", "logs/ollama.log", SpecialFile::Fifo, false},
                      SpecialFileCase{"DirectoryAtTheLog", "logs/ollama.log", SpecialFile::Directory, false},
                      SpecialFileCase{"SocketAtTheLog", "logs/ollama.log", SpecialFile::Socket, false},
                      SpecialFileCase{"FifoAtTheStatus", "desktop_status.json", SpecialFile::Fifo, false},
                      SpecialFileCase{"DirectoryAtTheStatus", "desktop_status.json", SpecialFile::Directory, false},
                      SpecialFileCase{"FifoAtTheActiveModel", "ollama/active_model.txt", SpecialFile::Fifo, true}),
    [](const ::testing::TestParamInfo<SpecialFileCase>& info) { return std::string(info.param.name); });

// What the log gained since `from` (a size of it read earlier): the lines of a later run in the same HOME.
std::string log_since(const LauncherRun& run, size_t from) {
  const std::string log = run.log();
  return log.substr(std::min(from, log.size()));
}

bool logged_since(const LauncherRun& run, size_t from, const std::string& needle, std::chrono::milliseconds limit) {
  return eventually([&] { return log_since(run, from).find(needle) != std::string::npos; }, limit);
}

// The run records in the data folder.
std::vector<fs::path> run_records(const LauncherRun& run) {
  std::vector<fs::path> records;
  std::error_code ec;
  for (fs::directory_iterator it(run.data_dir() / "runs", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    records.push_back(it->path());
  }
  return records;
}

// A launcher that ends without its orderly stop leaves its backend and the
// runtime it started running on their ports. The next start in the same HOME
// stops them before it chooses its port and looks for a runtime, and after
// its own close nothing of either run is left.
class LauncherCrash : public LauncherE2E, public ::testing::WithParamInterface<int> {};

TEST_P(LauncherCrash, NextStartStopsWhatTheEndedRunLeft) {
  const int ending_signal = GetParam();
  // An abort would leave a core file in the working folder.
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  RuntimeOnPath runtime;
  LauncherRun& first = launch(runtime.launcher_env());
  ASSERT_TRUE(first.wait_for_log(kFirstSplash, 60s)) << first.log();
  ASSERT_TRUE(first.wait_for_log(kRuntimeReady, 30s)) << first.log();
  ASSERT_EQ(run_records(first).size(), 1u);
  const std::optional<pid_t> server = runtime_field(runtime.env_file(), "pid");
  const std::optional<pid_t> runner = runner_pid(runtime.runner_file());
  ASSERT_TRUE(server && runner);

  ::kill(first.pid(), ending_signal);
  ASSERT_EQ(first.wait_exit(30s), std::optional<int>(128 + ending_signal));
  EXPECT_TRUE(alive(*server) && alive(*runner)) << "the runtime and its runner outlive the launcher";
  EXPECT_TRUE(port_accepts(kBackendPort)) << "so does the backend";

  const size_t from = first.log().size();
  Result<std::unique_ptr<LauncherRun>> started = LauncherRun::start(display_->name(), runtime.launcher_env(), {}, first.home());
  ASSERT_TRUE(started) << started.error();
  LauncherRun& second = **started;
  // Usually 7860 again; the ended run's web engine may still hold a
  // connection to it for a moment, which keeps it from being bound, and then
  // the next free port serves.
  ASSERT_TRUE(logged_since(second, from, "WebView navigate OK -> http://127.0.0.1:", 60s)) << log_since(second, from);
  ASSERT_TRUE(logged_since(second, from, kRuntimeReady, 30s)) << log_since(second, from);
  const std::string log = log_since(second, from);
  const size_t stopped = log.find("stop_left_runs: la ejecucion pid=" + std::to_string(first.pid()) + " (inicio ");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_NE(log.find(") ya no corre; ", stopped), std::string::npos) << log;
  const size_t port_chosen = log.find("Puerto backend elegido: ");
  ASSERT_NE(port_chosen, std::string::npos) << log;
  EXPECT_LT(stopped, port_chosen) << log;
  EXPECT_NE(log.find("Arrancando Ollama del PATH (la app lo detendra al cerrar)"), std::string::npos) << log;
  EXPECT_FALSE(alive(*server));
  EXPECT_FALSE(alive(*runner));
  EXPECT_TRUE(eventually([&] { return first.processes_left().empty(); }, 10s))
      << first.processes_left().size() << " process(es) of the first run";
  EXPECT_EQ(run_records(second).size(), 1u) << "the first run's record is gone, the second's is there";

  close_window(window_of(second));
  expect_clean_exit(second, {kBackendPort, 7861, OLLAMA_PORT});
  EXPECT_TRUE(first.processes_left().empty());
  EXPECT_TRUE(run_records(second).empty());
  expect_one_shutdown(log_since(second, from), "close requested (main)");
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherCrash, ::testing::Values(SIGKILL, SIGABRT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// Two launchers in the same HOME at once: the second's start leaves the
// first's record and children alone, and each close stops its own.
TEST_F(LauncherE2E, SecondInstanceLeavesTheFirstsRecordAndChildrenAlone) {
  RuntimeOnPath runtime;
  LauncherRun& first = launch(runtime.launcher_env());
  ASSERT_TRUE(first.wait_for_log(kFirstSplash, 60s)) << first.log();
  ASSERT_TRUE(first.wait_for_log(kRuntimeReady, 30s)) << first.log();
  const std::vector<fs::path> first_record = run_records(first);
  ASSERT_EQ(first_record.size(), 1u);
  const std::string first_record_text = read_file(first_record.front());
  const std::optional<pid_t> server = runtime_field(runtime.env_file(), "pid");
  ASSERT_TRUE(server);

  const size_t from = first.log().size();
  Result<std::unique_ptr<LauncherRun>> started = LauncherRun::start(display_->name(), runtime.launcher_env(), {}, first.home());
  ASSERT_TRUE(started) << started.error();
  LauncherRun& second = **started;
  ASSERT_TRUE(logged_since(second, from, "WebView navigate OK -> http://127.0.0.1:7861/__splash/", 60s))
      << log_since(second, from);
  const std::string log = log_since(second, from);
  EXPECT_EQ(log.find("stop_left_runs"), std::string::npos) << log;
  EXPECT_NE(log.find("Ollama del sistema ya responde en :11434 (no se detendra al cerrar)"), std::string::npos) << log;
  EXPECT_EQ(read_file(first_record.front()), first_record_text);
  EXPECT_EQ(run_records(second).size(), 2u);
  EXPECT_TRUE(alive(*server));
  EXPECT_TRUE(port_accepts(kBackendPort));

  close_window(window_of(second));
  expect_exit_leaving_nothing(second, 0, {7861});
  EXPECT_TRUE(alive(*server)) << "the second close leaves the first run's runtime";
  EXPECT_EQ(run_records(first), first_record);
  close_window(window_of(first));
  expect_clean_exit(first, {kBackendPort, 7861, OLLAMA_PORT});
  EXPECT_FALSE(alive(*server));
  EXPECT_TRUE(run_records(first).empty());
}

}  // namespace
}  // namespace larkspur::testing
