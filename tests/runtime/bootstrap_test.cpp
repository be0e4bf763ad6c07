#include "runtime/bootstrap.h"

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/backend_probe.h"
#include "main/run_events.h"
#include "runtime/discovery.h"
#include "runtime/locations.h"
#include "runtime/runtime_support.h"
#include "support/loopback_server.h"

namespace larkspur::testing {
namespace {

// The stand-in runtime serving on 11434 with the given knobs, stopped with its group.
class StandinServer {
 public:
  explicit StandinServer(EnvVars knobs) {
    SpawnOptions options{standin_runtime_path(), {"serve"}, std::move(knobs)};
    options.env.emplace_back("OLLAMA_HOST", OLLAMA_LISTEN_ADDR);
    options.env.emplace_back("OLLAMA_MODELS", models_dir().native());
    options.out = StreamMode::Null;
    options.new_process_group = true;
    fs::create_directories(models_dir());
    Result<ChildProcess> spawned = spawn(options);
    EXPECT_TRUE(spawned.ok());
    if (spawned) child_ = std::move(spawned).value();
    EXPECT_TRUE(eventually([] { return ollama_api_up(); }, std::chrono::seconds(10))) << "the stand-in runtime never answered";
  }
  // A failed spawn leaves child_ with no positive pid, so there is nothing to stop. Otherwise the
  // whole group is signalled before the child itself is killed and reaped, so nothing it started
  // outlives the row.
  ~StandinServer() {
    if (child_.pid() <= 0) return;
    kill_process_group(static_cast<uint32_t>(child_.pid()));
    (void)child_.kill();
    (void)child_.wait();
  }

 private:
  ChildProcess child_;
};

// A backend on a free port: health 200, and a root page that is HTML or not.
class FakeBackend {
 public:
  // The LoopbackServer picks a free port and is set up by the lambda. The "/" handler reads html_
  // on each request, so set_html changes the very next reply.
  FakeBackend()
      : server_([this](httplib::Server& s) {
          s.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
          s.Get("/", [this](const httplib::Request&, httplib::Response& r) {
            if (html_) {
              r.set_content("<!DOCTYPE html><html></html>", "text/html");
            } else {
              r.set_content("{\"starting\":true}", "application/json");
            }
          });
        }) {}
  uint16_t port() const { return server_.port(); }
  void set_html(bool html) { html_ = html; }

 private:
  std::atomic<bool> html_{true};  // before the server, which reads it from its thread
  LoopbackServer server_;
};

class BootstrapTest : public RuntimeTest {
 protected:
  fs::path request_file() { return home.path() / "requests.txt"; }
  // Keeps only the pull requests, so other calls the launcher makes, such as model list queries,
  // do not affect the counts.
  std::vector<std::string> pull_requests() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(request_file()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("POST /api/pull")) lines.push_back(line);
    }
    return lines;
  }
  // The stand-in's file for a model already pulled.
  void model_on_disk(const std::string& file_name) { write_file(models_dir() / file_name, "m"); }
};

// ---- the model list -------------------------------------------------------

TEST_F(BootstrapTest, IsModelPresent) {
  // body and status are shared with the handler, which runs on the server's thread, so every read
  // and write goes through the mutex.
  std::mutex mutex;
  std::string body;
  int status = 200;
  LoopbackServer runtime(OLLAMA_PORT);
  runtime.server.Get("/api/tags", [&](const httplib::Request&, httplib::Response& r) {
    std::lock_guard guard(mutex);
    r.status = status;
    r.set_content(body, "application/json");
  });
  ASSERT_TRUE(runtime.bound());
  runtime.start();

  // Per the rows, "llama3.2:3b" counts as present when listed as "llama3.2:3b-instruct" but not as
  // "llama3.2:3bx", and "qwen" does not match "qwen:latest". Entries whose name is not a string
  // are passed over, and a non-array list, a non-object root, invalid JSON or a 500 all read as
  // absent.
  const struct {
    std::string body;
    int status;
    std::string model;
    bool present;
  } rows[] = {
      {R"({"models":[{"name":"llama3.2:3b-instruct"}]})", 200, "llama3.2:3b", true},
      {R"({"models":[{"name":"qwen:latest"}]})", 200, "qwen", false},
      {R"({"models":[{"name":"a"},{"name":"llama3.2:3b"}]})", 200, "llama3.2:3b", true},
      {R"({"models":[{"name":"llama3.2:3bx"}]})", 200, "llama3.2:3b", false},
      {R"({"models":[{"name":7},{"model":"m"},"m",{"name":"m"}]})", 200, "m", true},
      {R"({"models":[]})", 200, "m", false},
      {R"({"models":{"name":"m"}})", 200, "m", false},
      {R"({"other":[{"name":"m"}]})", 200, "m", false},
      {R"([{"name":"m"}])", 200, "m", false},
      {"not json", 200, "m", false},
      {R"({"models":[{"name":"m"}]})", 500, "m", false},
  };
  for (const auto& row : rows) {
    {
      std::lock_guard guard(mutex);
      body = row.body;
      status = row.status;
    }
    EXPECT_EQ(is_model_present(row.model), row.present) << row.body << " " << row.model;
  }
  runtime.stop();
  // With the server stopped, an unreachable runtime must read as absent rather than fail the call.
  EXPECT_FALSE(is_model_present("m"));  // nothing answers
}

// ---- the pull stream ------------------------------------------------------

TEST_F(BootstrapTest, PullStreams) {
  const std::string manifest = "Preparando el modelo (pulling manifest)...";
  const std::string layer = "Preparando el modelo (pulling sha256:6a0746a1ec1a)...";
  const std::string verifying = "Preparando el modelo (verifying sha256 digest)...";
  const std::string writing = "Preparando el modelo (writing manifest)...";
  const std::string success = "Preparando el modelo (success)...";
  // Progress lines carry a percent. Every other status line is published with -1 and wrapped as
  // "Preparando el modelo (...)...".
  auto pct = [](int p) { return Published{"downloading", "Descargando el modelo - " + std::to_string(p) + "%", p}; };
  auto prep = [](const std::string& m) { return Published{"downloading", m, -1}; };

  // The rows expect these outcomes. An error mid-stream ends publishing and returns false. A
  // stream without a final success returns false. Empty statuses show as "()" and a long one is
  // cut to 192 characters plus an ellipsis. A total of 0 yields no percents. An overshoot is
  // published as 50 then 100. A line that is not UTF-8 gives false with no success line.
  struct Row {
    std::string name;
    EnvVars knobs;
    bool result;
    std::vector<Published> published;
  } rows[] = {
      {"plain", {}, true,
       {prep(manifest), prep(layer), pct(25), pct(50), pct(75), pct(100), prep(verifying), prep(writing), prep(success)}},
      {"error mid-stream", {{"OLLAMA_FAKE_PULL_ERROR", "x,m"}}, false,
       {prep(manifest), prep(layer), pct(25), pct(50)}},
      {"no success", {{"OLLAMA_FAKE_PULL_NO_SUCCESS", "1"}}, false,
       {prep(manifest), prep(layer), pct(25), pct(50), pct(75), pct(100), prep(verifying), prep(writing)}},
      {"noise", {{"OLLAMA_FAKE_PULL_NOISE", "1"}, {"OLLAMA_FAKE_PULL_STEPS", "1"}}, true,
       {prep(manifest), prep("Preparando el modelo ()..."), prep("Preparando el modelo ()..."),
        prep("Preparando el modelo ()..."), prep("Preparando el modelo (pulling " + std::string(192, 'x') + "…)..."),
        prep(layer), pct(100), prep(verifying), prep(writing), prep(success)}},
      {"total 0", {{"OLLAMA_FAKE_PULL_TOTAL", "0"}, {"OLLAMA_FAKE_PULL_STEPS", "2"}}, true,
       {prep(manifest), prep(layer), prep(layer), prep(layer), prep(verifying), prep(writing), prep(success)}},
      {"completed above total", {{"OLLAMA_FAKE_PULL_OVERSHOOT", "1"}, {"OLLAMA_FAKE_PULL_STEPS", "2"}}, true,
       {prep(manifest), prep(layer), pct(50), pct(100), prep(verifying), prep(writing), prep(success)}},
      {"line not UTF-8", {{"OLLAMA_FAKE_PULL_BAD_UTF8", "1"}, {"OLLAMA_FAKE_PULL_STEPS", "1"}}, false,
       {prep(manifest), prep(layer), pct(100), prep(verifying), prep(writing)}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The request file and the log are cleared per row, so each row sees only its own request and
    // its own log lines.
    fs::remove(request_file());
    fs::remove(data_dir() / "logs" / "ollama.log");
    row.knobs.emplace_back("OLLAMA_FAKE_REQUEST_FILE", request_file().native());
    const size_t before = published().size();
    {
      StandinServer runtime(row.knobs);
      EXPECT_EQ(pull_model(app, "m"), row.result);
    }
    std::vector<Published> seen = published();
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
    EXPECT_EQ(seen, row.published);
    // One log line per publication, the message itself.
    std::vector<std::string> messages;
    for (const auto& p : row.published) messages.push_back(p.message);
    EXPECT_EQ(launcher_log_lines(), messages);
    // Exactly one pull request per row, with a JSON body naming the model; this rules out retries.
    EXPECT_EQ(pull_requests(), (std::vector<std::string>{"POST /api/pull|application/json|{\"name\":\"m\"}"}));
  }
  const size_t before = published().size();
  // With nothing on the port the pull fails and publishes nothing at all.
  EXPECT_FALSE(pull_model(app, "m"));  // nothing answers
  EXPECT_EQ(published().size(), before);
}

// ---- hostile replies ---------------------------------------------------------

// Whatever answers on the runtime's port, the launcher's memory stays bounded
// and a pull goes on past a line it cannot use. Each reply is read by a
// process of its own (runtime_reply_probe), which reports its peak memory.
TEST_F(BootstrapTest, HostileRepliesKeepMemoryBounded) {
  // Far above what reading these replies needs (under AddressSanitizer too),
  // far below what any of them costs when held or built whole.
  constexpr long kPeakBoundKib = 128 * 1024;
  // Expected log line when a /api/pull line exceeds 64 KiB: the rest of that line is skipped and
  // the stream goes on after it.
  const std::string cut = "Linea de /api/pull de mas de 64 KiB; se descarta hasta su fin";
  const std::string layer = "Preparando el modelo (pulling sha256:6a0746a1ec1a)...";
  const std::vector<std::string> rest_of_the_pull = {
      "Preparando el modelo (pulling manifest)...",
      cut,
      layer,
      "Descargando el modelo - 25%",
      "Descargando el modelo - 50%",
      "Descargando el modelo - 75%",
      "Descargando el modelo - 100%",
      "Preparando el modelo (verifying sha256 digest)...",
      "Preparando el modelo (writing manifest)...",
      "Preparando el modelo (success)...",
  };
  // For "pull" rows, log holds the expected launcher log lines. The tags rows expect an empty log
  // and only a result.
  struct Row {
    std::string name;
    EnvVars knobs;
    std::string request;  // "pull" or "tags"
    bool result;
    std::vector<std::string> log;
  } rows[] = {
      {"a line that never ends (256 MiB)", {{"OLLAMA_FAKE_PULL_HOSTILE", "endless:268435456"}}, "pull", false,
       {"Preparando el modelo (pulling manifest)...", cut}},
      {"a deep line (50 MB of [)", {{"OLLAMA_FAKE_PULL_HOSTILE", "deep:52428800"}}, "pull", true, rest_of_the_pull},
      {"a huge status text (200 MB)", {{"OLLAMA_FAKE_PULL_HOSTILE", "status:209715200"}}, "pull", true,
       rest_of_the_pull},
      {"a deep model list (10 MiB of [)", {{"OLLAMA_FAKE_TAGS_DEEP", "10485760"}}, "tags", false, {}},
      // The model comes last, after all of them.
      {"a wide model list (10 MiB of {},)", {{"OLLAMA_FAKE_TAGS_WIDE", "10485760"}}, "tags", true, {}},
  };
  // Listed by the runtime: a list that is read to its end names it.
  model_on_disk("m");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(data_dir() / "logs" / "ollama.log");
    StandinServer runtime(row.knobs);
    std::string output;
    const Result<ExitStatus> probe =
        run_and_wait(command(std::string(LARKSPUR_BINARY_DIR) + "/fixtures/runtime_reply_probe", {row.request}), &output);
    ASSERT_TRUE(probe.ok() && probe->success()) << output;
    int result = -1;
    long peak_kib = -1;
    // The probe prints "result=%d peak_kib=%ld"; both fields must parse or the row stops here. A
    // result of 1 means the call succeeded.
    ASSERT_EQ(std::sscanf(output.c_str(), "result=%d peak_kib=%ld", &result, &peak_kib), 2) << output;
    EXPECT_EQ(result == 1, row.result);
    EXPECT_GT(peak_kib, 0);
    // kPeakBoundKib is 128 * 1024 = 131072 KiB, that is 128 MiB, below the 200 MB and 256 MiB
    // replies above.
    EXPECT_LT(peak_kib, kPeakBoundKib);
    std::printf("[ measured ] %s: peak %ld KiB\n", row.name.c_str(), peak_kib);
    EXPECT_EQ(launcher_log_lines(), row.log);
  }
}

// A status text holding line ends or terminal controls reaches the log inert,
// and the page as it came (the page shows it as text).
TEST_F(BootstrapTest, PeerTextInAPullIsInertInTheLog) {
  // The newline followed by this text would look like a real shutdown log line if written raw.
  const std::string forged = "x\nshutdown_app: procesos propios terminados y puertos liberados";
  // Terminal control bytes and C1 controls, used to check that none reach the log unescaped.
  const std::string escapes = "\x1b[2J\x1b]0;owned\x07\r\t\xc2\x9b" "31m\x7f";
  LoopbackServer runtime(OLLAMA_PORT);
  runtime.server.Post("/api/pull", [&](const httplib::Request&, httplib::Response& r) {
    // Three NDJSON lines: the forged text, the control bytes, then success.
    r.set_content(nlohmann::json{{"status", forged}}.dump() + "\n" + nlohmann::json{{"status", escapes}}.dump() +
                      "\n{\"status\":\"success\"}\n",
                  "application/x-ndjson");
  });
  ASSERT_TRUE(runtime.bound());
  runtime.start();
  EXPECT_TRUE(pull_model(app, "m"));
  EXPECT_EQ(launcher_log_lines(),
            (std::vector<std::string>{
                "Preparando el modelo (x\\nshutdown_app: procesos propios terminados y puertos liberados)...",
                "Preparando el modelo (\\u{1b}[2J\\u{1b}]0;owned\\u{7}\\r\\t\\u{9b}31m\\u{7f})...",
                "Preparando el modelo (success)...",
            }));
  // Published messages keep the raw text, since the page shows it as text.
  const std::vector<Published> seen = published();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "Preparando el modelo (" + forged + ")...");
  EXPECT_EQ(seen[1].message, "Preparando el modelo (" + escapes + ")...");
}

// The runtime's port may send the pull on within itself, never elsewhere:
// an answer from another place does not count.
TEST_F(BootstrapTest, PullFollowsNoRedirectAwayFromTheRuntime) {
  const std::string success = "{\"status\":\"success\"}\n";
  std::atomic<int> elsewhere_asked{0};
  LoopbackServer elsewhere([&](httplib::Server& s) {
    s.Post("/api/pull", [&](const httplib::Request&, httplib::Response& r) {
      ++elsewhere_asked;
      r.set_content(success, "application/x-ndjson");
    });
  });
  std::mutex mutex;
  std::string location;
  LoopbackServer runtime(OLLAMA_PORT);
  // Every pull at the runtime's port is answered with a 307 to the current row's location. A 307
  // keeps the method and the body, which the moved handler checks.
  runtime.server.Post("/api/pull", [&](const httplib::Request&, httplib::Response& r) {
    std::lock_guard guard(mutex);
    r.set_redirect(location, 307);
  });
  runtime.server.Post("/api/pull-moved", [&](const httplib::Request& request, httplib::Response& r) {
    // The body came along.
    r.set_content(request.body == R"({"name":"m"})" ? success : "", "application/x-ndjson");
  });
  ASSERT_TRUE(runtime.bound());
  runtime.start();
  // An absolute URL elsewhere must not count as a pull, while a relative path or an absolute URL
  // to the runtime's own base is followed.
  const struct {
    std::string location;
    bool pulled;
  } rows[] = {
      {elsewhere.url("/api/pull"), false},
      {"/api/pull-moved", true},
      {std::string(OLLAMA_API_BASE) + "/api/pull-moved", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.location);
    {
      std::lock_guard guard(mutex);
      location = row.location;
    }
    EXPECT_EQ(pull_model(app, "m"), row.pulled);
  }
  // The check covers more than the failed row: the other server was never contacted at all.
  EXPECT_EQ(elsewhere_asked.load(), 0);
}

// ---- the active model record ----------------------------------------------

TEST_F(BootstrapTest, ActiveModelRecordIsWrittenOnlyIntoARegularFile) {
  // Each row first puts either a longer regular file or a special file at the record's path.
  const fs::path record = ollama_dir() / "active_model.txt";
  const struct {
    const char* name;
    std::optional<SpecialFile> special;  // none: a longer record from before
  } rows[] = {{"a record from before", std::nullopt},
              {"a FIFO", SpecialFile::Fifo},
              {"a directory", SpecialFile::Directory},
              {"a socket", SpecialFile::Socket}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(record);
    fs::remove(data_dir() / "logs" / "ollama.log");
    if (row.special) {
      ASSERT_TRUE(make_special_file(record, *row.special));
    } else {
      write_file(record, "an older and longer model name");
    }
    write_active_model("org/repo:q4");
    if (!row.special) {
      // Equality with the whole file shows that the longer earlier text was fully replaced and not
      // overwritten in place.
      EXPECT_EQ(read_file(record), "org/repo:q4");
      EXPECT_TRUE(launcher_log_lines().empty());
      continue;
    }
    // A special file is left as it was, and a single log line names the path with "not a regular
    // file".
    EXPECT_FALSE(fs::is_regular_file(record));
    EXPECT_EQ(launcher_log_lines(), (std::vector<std::string>{"No se pudo guardar el modelo activo: " +
                                                              record.string() + ": not a regular file"}));
  }
}

// ---- the final step against mark_backend_ready ----------------------------

TEST_F(BootstrapTest, FinishWhenInterfaceIsAlreadyReady) {
  FakeBackend backend;
  // An earlier backend error must be cleared once the backend answers with HTML.
  publish_status(app, [](StatusPayload& s) { s.backendError = "boom"; });
  finish_ollama_bootstrap(app, backend.port());
  const StatusPayload s = status();
  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.message, "Abriendo la aplicación...");
  EXPECT_EQ(s.percent, 100);
  EXPECT_TRUE(s.ollamaDone);
  EXPECT_TRUE(s.canContinue);
  EXPECT_EQ(s.backendUrl, "http://127.0.0.1:" + std::to_string(backend.port()) + "/");
  EXPECT_FALSE(s.backendError);
  const std::vector<std::string> lines = launcher_log_lines();
  // Only the first, second and last log lines are fixed here; lines in between may vary.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "bootstrap Ollama terminado; la app continua sin reiniciar");
  EXPECT_EQ(lines[1], "== finish_ollama_bootstrap (post extra_models)");
  EXPECT_EQ(lines.back(), "ollama_done=true; splash espera can_continue y luego location.replace('/')");
}

TEST_F(BootstrapTest, FinishBeforeInterfaceThenMarkReady) {
  FakeBackend backend;
  // A JSON root page means the interface is not ready yet: the phase stays loading-ui with percent
  // -1 and canContinue false.
  backend.set_html(false);
  finish_ollama_bootstrap(app, backend.port());
  StatusPayload s = status();
  EXPECT_EQ(s.phase, "loading-ui");
  EXPECT_EQ(s.message, "Cargando la aplicación...");
  EXPECT_EQ(s.percent, -1);
  EXPECT_TRUE(s.ollamaDone);
  EXPECT_FALSE(s.canContinue);
  // The probe's summary is kept in app.last_probe and logged, while the page hides the error.
  const std::string probe = app.last_probe.copy();
  EXPECT_TRUE(probe.starts_with("GET / status 200 (no HTML). head=")) << probe;
  EXPECT_TRUE(logged("UI aun no lista (se sigue esperando, sin mostrar el error): " + probe));
  EXPECT_EQ(published().back(), (Published{"loading-ui", "Cargando la aplicación...", -1}));

  backend.set_html(true);
  // Once the root page is HTML, mark_backend_ready moves the status on to ready.
  mark_backend_ready(app, backend.port());
  s = status();
  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.message, "Abriendo la aplicación...");
  EXPECT_EQ(s.percent, 100);
}

TEST_F(BootstrapTest, FinishKeepsOrSetsTheAddress) {
  // Nothing listens on the port: the probe fails, the flags set earlier decide.
  const uint16_t closed = [] {
    FakeBackend gone;
    return gone.port();
  }();
  publish_status(app, [](StatusPayload& s) { s.canContinue = true; });
  finish_ollama_bootstrap(app, closed);
  EXPECT_EQ(status().backendUrl, "http://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_EQ(status().phase, "ready");

  // A backend address published earlier is kept rather than replaced with the probed port.
  publish_status(app, [](StatusPayload& s) { s.backendUrl = "http://127.0.0.1:1/"; });
  finish_ollama_bootstrap(app, closed);
  EXPECT_EQ(status().backendUrl, "http://127.0.0.1:1/");
}

// ---- the whole model phase ------------------------------------------------

class ModelPhaseTest : public BootstrapTest {
 protected:
  ModelPhaseTest() {
    fs::create_directories(path_dir());
    fs::create_symlink(standin_runtime_path(), path_dir() / "ollama");
    set_path(path_dir().native() + ":/usr/bin:/bin");
    ::setenv("OLLAMA_FAKE_REQUEST_FILE", request_file().c_str(), 1);
  }
  // Clears the request file variable and the pull error that FailedPullWarnsAndExtrasStillRun
  // sets, so neither reaches later tests.
  ~ModelPhaseTest() override {
    ::unsetenv("OLLAMA_FAKE_REQUEST_FILE");
    ::unsetenv("OLLAMA_FAKE_PULL_ERROR");
  }
  fs::path active_model() { return ollama_dir() / "active_model.txt"; }
  bool was_published(const Published& p) {
    const auto all = published();
    return std::find(all.begin(), all.end(), p) != all.end();
  }
  void expect_final_ready() {
    const StatusPayload s = status();
    EXPECT_EQ(s.phase, "ready");
    EXPECT_EQ(s.message, "Abriendo la aplicación...");
    EXPECT_TRUE(s.ollamaDone);
    EXPECT_TRUE(s.canContinue);
  }
  FakeBackend backend;
};

TEST_F(ModelPhaseTest, PullsTheMissingModelAndEndsReady) {
  // The model is missing and there are no extras, so the whole pull path runs.
  model_bootstrap(app, backend.port(), "org/repo:q4", {});
  EXPECT_EQ(published().front(), (Published{"ollama", "Verificando el modelo...", -1}));
  EXPECT_TRUE(was_published({"downloading", "Descargando el modelo (solo la primera vez)...", 0}));
  EXPECT_TRUE(was_published({"downloading", "El modelo está listo.", 100}));
  EXPECT_EQ(read_file(active_model()), "org/repo:q4");
  EXPECT_TRUE(logged("== Larkspur: bootstrap Ollama portable (sin MSI, sin reinicio) =="));
  EXPECT_TRUE(logged("Modelo org/repo:q4 listo en /api/tags; chat debe usar este si el agente pide otro"));
  EXPECT_TRUE(is_model_present("org/repo:q4"));
  expect_final_ready();
  // The server the launcher started is stopped with its group at exit.
  ASSERT_TRUE(recorded_pid());
  // The server started by the launcher is recorded, so shutdown must stop it and free the port.
  shutdown_app(app, "test");
  EXPECT_TRUE(port_bindable(OLLAMA_PORT));
}

TEST_F(ModelPhaseTest, PresentModelIsNotPulled) {
  model_on_disk("llama3.2:3b-instruct");
  const auto began = Clock::now();
  model_bootstrap(app, backend.port(), "llama3.2:3b", {});
  // Even with no pull, the test expects the phase to take at least 700 + 1800 = 2500 ms.
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(700 + 1800));
  EXPECT_TRUE(was_published({"ready", "El modelo ya está en este equipo.", 100}));
  EXPECT_TRUE(logged("Modelo llama3.2:3b ya estaba descargado"));
  // No pull, so no record of an active model is written.
  EXPECT_FALSE(fs::exists(active_model()));
  EXPECT_TRUE(pull_requests().empty());
  expect_final_ready();
}

TEST_F(ModelPhaseTest, FailedPullWarnsAndExtrasStillRun) {
  ::setenv("OLLAMA_FAKE_PULL_ERROR", "m,extra1", 1);
  model_bootstrap(app, backend.port(), "m", {"extra1", "extra2"});
  EXPECT_TRUE(was_published({"warning", "No se pudo descargar el modelo.", -1}));
  EXPECT_FALSE(fs::exists(active_model()));
  EXPECT_TRUE(was_published({"downloading", "Descargando componente de IA extra1...", -1}));
  EXPECT_TRUE(was_published({"downloading", "Descargando componente de IA extra2...", -1}));
  EXPECT_FALSE(was_published({"downloading", "Componente extra1 listo.", 100}));
  EXPECT_TRUE(was_published({"downloading", "Componente extra2 listo.", 100}));
  EXPECT_FALSE(contains(launcher_log(), "Modelo adicional 'extra1' listo."));
  EXPECT_TRUE(logged("Modelo adicional 'extra2' listo."));
  expect_final_ready();
}

TEST_F(ModelPhaseTest, NoRuntimeSkipsThePulls) {
  // Without the PATH link no runtime is found, so both the main pull and the extras are skipped.
  fs::remove(path_dir() / "ollama");
  model_bootstrap(app, backend.port(), "m", {"extra"});
  EXPECT_TRUE(was_published({"warning", "No se pudo descargar el motor local. La app abrirá sin IA.", -1}));
  EXPECT_TRUE(logged("Omitiendo pull: API Ollama no disponible"));
  EXPECT_FALSE(was_published({"downloading", "Descargando componente de IA extra...", -1}));
  expect_final_ready();
}

TEST_F(ModelPhaseTest, ShutdownBeforeStartPublishesNothing) {
  // Shutdown is set before the thread starts, so it publishes nothing and ollamaDone stays false.
  app.shutdown.store(true);
  model_bootstrap_thread(app, backend.port());
  EXPECT_TRUE(published().empty());
  EXPECT_FALSE(status().ollamaDone);
}

}  // namespace
}  // namespace larkspur::testing
