/*
 * Tests the backend probe against local HTTP servers that play the backend. probe_index asks for
 * /api/health, then optionally the /api/desktop-ui report, then the root page, and returns whether
 * the UI is up plus a detail text. wait_backend_health and ui_probe_loop repeat their requests
 * with 500 ms pauses until they succeed or shutdown is set. try_mark_backend_ready and
 * mark_backend_ready record the outcome in the app's last_probe and status, and publish it as a
 * status event. LoopbackServer supplies well-formed answers, and RawServer sends fixed bytes to
 * mimic broken servers.
 */
#include "core/backend_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/status.h"
#include "platform/http.h"
#include "support/files.h"
#include "support/launcher_state.h"
#include "support/loopback_server.h"
#include "support/raw_server.h"


namespace larkspur {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::answer;
using testing::launcher_log_lines;
using testing::LoopbackServer;
using testing::RawServer;

// Several tests compare against initial_status(), so the fixture's app starts each test in that
// state, with its shell capturing emitted events.
class ProbeTest : public ::testing::Test, protected testing::LauncherState {};

struct Reply {
  int status;
  std::string body;
  std::string type = "text/plain";
};

struct ProbeCase {
  const char* name;
  Reply health;
  // When empty, the report route is never registered, so the server answers 404.
  std::optional<Reply> report;  // nothing: no such route (404)
  Reply root;
  bool ok;
  std::string detail;  // "{port}" stands for the server's port
};

std::string with_port(std::string text, uint16_t port) {
  for (size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

const char* const kHtml = "<!DOCTYPE html><html><body>editor</body></html>";
// The detail expected whenever the report says indexExists is false, even though the root page is
// HTML.
const char* const kNoUi = "sidecar sin app/index.html empaquetado (rebuild PyInstaller)";

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::vector<ProbeCase>& probe_cases() {
  static const std::vector<ProbeCase> cases = {
      {"health 503 is an error", {503, "busy"}, std::nullopt, {200, kHtml}, false,
       "GET /api/health error: HTTP status 503 Service Unavailable for url (http://127.0.0.1:{port}/api/health)"},
      {"health 204", {204, ""}, std::nullopt, {200, kHtml}, false, "GET /api/health status 204"},
      {"html root", {200, "ok"}, Reply{200, R"({"indexExists": true})"}, {200, kHtml}, true, "health 200 + HTML en /"},
      {"lower-case doctype with <html", {200, "ok"}, std::nullopt, {200, "<!doctype html><html lang=es></html>"}, true,
       "health 200 + HTML en /"},
      {"upper-case HTML tag only", {200, "ok"}, std::nullopt, {200, "<HTML><BODY>x</BODY></HTML>"}, false,
       R"(GET / status 200 (no HTML). head="<HTML><BODY>x</BODY></HTML>")"},
      {"json root", {200, "ok"}, std::nullopt, {200, R"({"detail":"x"})", "application/json"}, false,
       R"(GET / status 200 (no HTML). head="{\"detail\":\"x\"}")"},
      {"report without space", {200, "ok"}, Reply{200, R"({"indexExists":false})"}, {200, kHtml}, false, kNoUi},
      {"report with one space", {200, "ok"}, Reply{200, R"({"a":1, "indexExists": false})"}, {200, kHtml}, false,
       kNoUi},
      {"report with two spaces does not count", {200, "ok"}, Reply{200, R"({"indexExists":  false})"}, {200, kHtml},
       true, "health 200 + HTML en /"},
      {"report 404 is skipped", {200, "ok"}, std::nullopt, {200, kHtml}, true, "health 200 + HTML en /"},
      {"report 500 is skipped", {200, "ok"}, Reply{500, R"({"indexExists":false})"}, {200, kHtml}, true,
       "health 200 + HTML en /"},
      {"report with a stray byte is still read", {200, "ok"}, Reply{200, "\xff{\"indexExists\":false}"}, {200, kHtml},
       false, kNoUi},
      {"head cut at 120 characters, not bytes", {200, "ok"}, std::nullopt, {200, repeated("é€", 70)}, false,
       "GET / status 200 (no HTML). head=\"" + repeated("é€", 60) + "\""},
      {"head escapes", {200, "ok"}, std::nullopt,
       {200, std::string("a\"b\\c\td\re\nf") + '\0' + "g\x1b\x7f" + "\u00a0\u200b\u2028ñ😀"}, false,
       "GET / status 200 (no HTML). head=\"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1b}\\u{7f}\\u{a0}\\u{200b}\\u{2028}ñ😀\""},
      {"root with a stray byte is still read", {200, "ok"}, std::nullopt, {200, "\xc3(<html>"}, true,
       "health 200 + HTML en /"},
      {"root 204", {200, "ok"}, std::nullopt, {204, ""}, false, R"(GET / status 204 (no HTML). head="")"},
      {"root 500", {200, "ok"}, std::nullopt, {500, kHtml}, false,
       "GET / error: HTTP status 500 Internal Server Error for url (http://127.0.0.1:{port}/)"},
  };
  return cases;
}

TEST_F(ProbeTest, DetailTexts) {
  for (const ProbeCase& c : probe_cases()) {
    SCOPED_TRACE(c.name);
    // A new server per case, so each case's routes, and the absence of a report route, stand
    // alone.
    LoopbackServer server([&](httplib::Server& s) {
      s.Get("/api/health", [&](const httplib::Request&, httplib::Response& r) {
        answer(r, c.health.status, c.health.body, c.health.type);
      });
      if (c.report) {
        s.Get("/api/desktop-ui", [&](const httplib::Request&, httplib::Response& r) {
          answer(r, c.report->status, c.report->body, c.report->type);
        });
      }
      s.Get("/", [&](const httplib::Request&, httplib::Response& r) {
        answer(r, c.root.status, c.root.body, c.root.type);
      });
    });
    const ProbeResult probe = probe_index(server.port());
    EXPECT_EQ(probe.ok, c.ok);
    EXPECT_EQ(probe.detail, with_port(c.detail, server.port()));
  }
}

// The root page as a server may send it: its Content-Type, its bytes, and
// how many bytes it announces when it then sends fewer.
struct RootPage {
  const char* name;
  std::string type;
  std::string body;
  // A Content-Length larger than the body, so the client sees the body cut short.
  std::optional<size_t> announced;
  bool ok;
  std::string head;  // when not ok: the quoted head of the detail
};

// The charset parameter is read case-insensitively, with spaces and quotes allowed, and an unknown
// charset falls back to UTF-8 with U+FFFD for bad bytes. A body over kMaxBodyBytes, or one cut
// short, is treated as empty, so the head is empty and even HTML fails.
TEST_F(ProbeTest, RootPageIsReadAsTextInItsDeclaredCharset) {
  // Goes past kMaxBodyBytes by exactly the length of kHtml, so the body starts with valid markup
  // and still fails.
  const std::string over_cap = kHtml + std::string(kMaxBodyBytes, ' ');
  const RootPage pages[] = {
      {"a stray byte before the markup", "text/html", "\xff<!DOCTYPE html><html></html>", std::nullopt, true, ""},
      {"a stray byte in plain text", "text/plain", "plain \xff text", std::nullopt, false, "plain \uFFFD text"},
      {"latin-1 declared, HTML", "text/html; charset=iso-8859-1", "<html>caf\xe9</html>", std::nullopt, true, ""},
      {"latin-1 declared, accented letter", "text/plain; charset=iso-8859-1", "caf\xe9", std::nullopt, false,
       "café"},
      {"unknown charset reads as UTF-8", "text/plain; charset=x-unknown-42", "caf\xc3\xa9 \xe9", std::nullopt, false,
       "café \uFFFD"},
      {"charset in quotes", "text/plain; charset=\"ISO-8859-1\"", "\xe9t\xe9", std::nullopt, false, "été"},
      {"charset with spaces, upper case", "TEXT/PLAIN ;  CHARSET = Latin1 ", "\xe9t\xe9", std::nullopt, false, "été"},
      {"UTF-16 declared: the markup test reads the text", "text/html; charset=utf-16le",
       std::string("<\0h\0t\0m\0l\0>\0", 12), std::nullopt, true, ""},
      {"120 characters of the decoded text", "text/plain; charset=latin1", std::string(130, '\xe9'), std::nullopt,
       false, repeated("é", 120)},
      {"a body over the cap counts as empty", "text/html", over_cap, std::nullopt, false, ""},
      {"a body cut short counts as empty", "text/html", kHtml, 500, false, ""},
  };
  for (const RootPage& page : pages) {
    SCOPED_TRACE(page.name);
    LoopbackServer server([&](httplib::Server& s) {
      s.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { answer(r, 200, "ok"); });
      s.Get("/", [&](const httplib::Request&, httplib::Response& r) {
        if (!page.announced) return answer(r, 200, page.body, page.type);
        // Announces the declared length but writes only the body once, on the first call.
        r.set_content_provider(*page.announced, page.type, [&](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) return false;  // closes the connection with the rest unsent
          sink.write(page.body.data(), page.body.size());
          return true;
        });
      });
    });
    const ProbeResult probe = probe_index(server.port());
    EXPECT_EQ(probe.ok, page.ok);
    EXPECT_EQ(probe.detail,
              page.ok ? "health 200 + HTML en /" : "GET / status 200 (no HTML). head=\"" + page.head + "\"");
  }
}

// The report goes to the log on one line, its line ends and controls written
// as escapes, up to 1000 characters; a longer one is cut there and marked.
TEST_F(ProbeTest, LogsReadableReportAndChangesNoState) {
  // The server thread reads report while the test thread swaps it between rows, so both take the
  // mutex.
  std::mutex mutex;
  std::string report;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { answer(r, 200, "ok"); });
    s.Get("/api/desktop-ui", [&](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lock(mutex);
      answer(r, 200, report, "application/json; charset=utf-8");
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& r) { answer(r, 200, kHtml); });
  });
  auto repeated = [](const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  // {"a":1 plus 993 spaces plus } is exactly 1000 characters and is logged whole. {"a":12 fills
  // the 1000 with its 7 characters and 993 spaces, so the closing brace becomes the ellipsis.
  // {"ñ":" takes 6 characters, leaving room for 994 é, which shows the cut counts characters, not
  // bytes.
  const std::string padding(993, ' ');
  struct Row {
    std::string report;
    std::vector<std::string> log;
  } rows[] = {
      {"{\"indexExists\": true,\n\"n\": 1}", {"/api/desktop-ui: {\"indexExists\": true,\\n\"n\": 1}"}},
      {"{}\nshutdown_app: procesos propios terminados y puertos liberados\r\n",
       {"/api/desktop-ui: {}\\nshutdown_app: procesos propios terminados y puertos liberados\\r\\n"}},
      {"{\"a\":\"\x1b[2J\x1b]0;owned\x07\xc2\x9b\"}", {"/api/desktop-ui: {\"a\":\"\\u{1b}[2J\\u{1b}]0;owned\\u{7}\\u{9b}\"}"}},
      {"{\"a\":1" + padding + "}", {"/api/desktop-ui: {\"a\":1" + padding + "}"}},
      {"{\"a\":12" + padding + "}", {"/api/desktop-ui: {\"a\":12" + padding + "…"}},
      {"{\"ñ\":\"" + repeated("é", 5000) + "\"}", {"/api/desktop-ui: {\"ñ\":\"" + repeated("é", 994) + "…"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.report.substr(0, 40));
    {
      std::lock_guard lock(mutex);
      report = row.report;
    }
    // Removing the log before each row keeps the expected lines down to this row's single report
    // line.
    std::filesystem::remove(data_dir() / "logs" / "ollama.log");
    const StatusPayload before = app.status.copy();
    EXPECT_TRUE(probe_index(server.port()).ok);
    EXPECT_EQ(launcher_log_lines(), row.log);
    // Probing only logs; neither status nor last_probe changes.
    EXPECT_EQ(app.status.copy(), before);
    EXPECT_EQ(app.last_probe.copy(), "");
  }
}

TEST_F(ProbeTest, MisbehavingBackendFailsWithinBound) {
  // Two seconds of slack over the request limit, so a server that never answers must fail through
  // the client's timeout.
  const auto bound = kBackendRequestLimit + std::chrono::seconds(2);
  {
    SCOPED_TRACE("accepts and never answers");
    RawServer silent("", false);
    const auto start = Clock::now();
    const ProbeResult probe = probe_index(silent.port());
    EXPECT_LT(Clock::now() - start, bound);
    EXPECT_FALSE(probe.ok);
    EXPECT_THAT(probe.detail, StartsWith("GET /api/health error: "));
  }
  {
    SCOPED_TRACE("closes the connection inside the head");
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true);
    const ProbeResult probe = probe_index(cut.port());
    EXPECT_FALSE(probe.ok);
    EXPECT_THAT(probe.detail, StartsWith("GET /api/health error: "));
  }
  {
    SCOPED_TRACE("cuts every body short: the statuses decide, the bodies count as empty");
    // Every answer claims 100 bytes and sends 6, so health still counts as 200. The report and
    // root bodies count as empty, so nothing is logged and no HTML is found. wait_backend_health
    // needs only the 200 status.
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<html>", true);
    const ProbeResult probe = probe_index(cut.port());
    EXPECT_FALSE(probe.ok);
    EXPECT_EQ(probe.detail, R"(GET / status 200 (no HTML). head="")");
    EXPECT_THAT(launcher_log_lines(), ElementsAre());
    EXPECT_TRUE(wait_backend_health(app, cut.port()));
  }
  {
    SCOPED_TRACE("redirects in a loop, and a body over the cap at /");
    LoopbackServer server([](httplib::Server& s) {
      s.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { answer(r, 200, "ok"); });
      // The redirect loop on the report must end and be ignored, leaving the oversized root to
      // decide the outcome.
      s.Get("/api/desktop-ui", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/api/desktop-ui"); });
      s.Get("/", [](const httplib::Request&, httplib::Response& r) {
        answer(r, 200, std::string(kMaxBodyBytes + 1, '<'));
      });
    });
    const ProbeResult probe = probe_index(server.port());
    EXPECT_FALSE(probe.ok);
    EXPECT_EQ(probe.detail, R"(GET / status 200 (no HTML). head="")");
  }
  {
    SCOPED_TRACE("health redirects in a loop");
    LoopbackServer server([](httplib::Server& s) {
      s.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/api/health"); });
    });
    const ProbeResult probe = probe_index(server.port());
    EXPECT_FALSE(probe.ok);
    EXPECT_THAT(probe.detail, StartsWith("GET /api/health error: "));
  }
}

// The times of the requests a server answered, in order.
class RequestTimes {
 public:
  // Called from the server's handler threads, hence the lock.
  void note() {
    std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
  }
  // The gaps between one request and the next.
  std::vector<std::chrono::milliseconds> gaps() {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (size_t i = 1; i < times_.size(); ++i) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times_[i] - times_[i - 1]));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

// Expects exactly count gaps, each at least 500 ms apart.
void expect_paused_500ms(const std::vector<std::chrono::milliseconds>& gaps, size_t count) {
  ASSERT_EQ(gaps.size(), count);
  for (std::chrono::milliseconds gap : gaps) EXPECT_GE(gap.count(), 500) << "a 500 ms pause between tries";
}

TEST_F(ProbeTest, HealthWaitLogsEachAnswerUntil200) {
  std::atomic<int> requests{0};
  RequestTimes times;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/api/health", [&](const httplib::Request&, httplib::Response& r) {
      times.note();
      const int n = requests++;
      // Answers 503, then 204, then 200: three requests, two pauses, and one log line for each
      // answer.
      answer(r, n == 0 ? 503 : n == 1 ? 204 : 200, "x");
    });
  });
  EXPECT_TRUE(wait_backend_health(app, server.port()));
  EXPECT_EQ(requests.load(), 3);
  expect_paused_500ms(times.gaps(), 2);
  EXPECT_THAT(launcher_log_lines(),
              ElementsAre("GET /api/health error: HTTP status 503 Service Unavailable for url (http://127.0.0.1:" +
                              std::to_string(server.port()) + "/api/health)",
                          "GET /api/health status 204", "GET /api/health 200 — sidecar arriba"));
}

TEST_F(ProbeTest, ShutdownStopsWaitAndLoopBeforeAnyRequest) {
  std::atomic<int> requests{0};
  LoopbackServer server([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request&, httplib::Response& r) {
      ++requests;
      answer(r, 200, kHtml);
    });
  });
  // With shutdown set beforehand, neither call may send a request or touch the status.
  app.shutdown.store(true);
  EXPECT_FALSE(wait_backend_health(app, server.port()));
  ui_probe_loop(app, server.port());
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(app.status.copy(), initial_status());
}

struct MarkCase {
  bool ollama_done;
  std::string phase, message;
  int32_t percent;
};

// mark_backend_ready always sets the backend URL and canContinue, and drops the earlier
// backendError. The phase, message and percent are kept unless ollamaDone is set, in which case
// they become the ready phase at 100. The new status is then emitted as a status event.
TEST_F(ProbeTest, MarkBackendReadyKeepsOrEndsThePhase) {
  for (const MarkCase& c : {MarkCase{false, "downloading", "Descargando modelo...", 40},
                            MarkCase{true, "ready", "Abriendo la aplicación...", 100}}) {
    SCOPED_TRACE(c.ollama_done);
    App fresh;
    // The fresh App shares the fixture's shell, so its emitted events can be checked.
    fresh.shell = &shell;
    publish_status(fresh, [&](StatusPayload& s) {
      s.phase = "downloading";
      s.message = "Descargando modelo...";
      s.percent = 40;
      s.ollamaDone = c.ollama_done;
      s.backendError = "fallo anterior";
    });
    mark_backend_ready(fresh, 7861);
    const StatusPayload now = fresh.status.copy();
    StatusPayload expected{c.phase, c.message, c.percent, "http://127.0.0.1:7861/", true, c.ollama_done, std::nullopt};
    EXPECT_EQ(now, expected);
    ASSERT_FALSE(shell.emitted().empty());
    EXPECT_EQ(shell.emitted().back().event, "status");
    EXPECT_EQ(shell.emitted().back().payload, status_to_json(expected));
  }
}

// Each attempt stores its detail in last_probe and logs it with a prefix, but only a successful
// one changes the status.
TEST_F(ProbeTest, TryMarkRecordsEveryProbeAndMarksOnlyOnSuccess) {
  std::atomic<bool> html{false};
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { answer(r, 200, "ok"); });
    s.Get("/", [&](const httplib::Request&, httplib::Response& r) { answer(r, 200, html ? kHtml : "{}"); });
  });
  const std::string failed = "GET / status 200 (no HTML). head=\"{}\"";

  EXPECT_FALSE(try_mark_backend_ready(app, server.port()));
  EXPECT_EQ(app.last_probe.copy(), failed);
  EXPECT_EQ(app.status.copy(), initial_status());

  html = true;
  EXPECT_TRUE(try_mark_backend_ready(app, server.port()));
  EXPECT_EQ(app.last_probe.copy(), "health 200 + HTML en /");
  EXPECT_TRUE(app.status.copy().canContinue);
  EXPECT_EQ(app.status.copy().backendUrl, backend_address(server.port(), "/"));
  EXPECT_THAT(launcher_log_lines(), ElementsAre("probe try_mark_backend_ready: " + failed,
                                       "probe try_mark_backend_ready: health 200 + HTML en /"));
}

TEST_F(ProbeTest, ProbeLoopEndsWhenTheInterfaceAnswersHtml) {
  std::atomic<int> roots{0};
  RequestTimes times;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/api/health", [&](const httplib::Request&, httplib::Response& r) {
      times.note();
      answer(r, 200, "ok");
    });
    s.Get("/", [&](const httplib::Request&, httplib::Response& r) { answer(r, 200, ++roots < 3 ? "{}" : kHtml); });
  });
  // The loop probes until the root is HTML (the third try), pausing 500 ms between health
  // requests. It logs only the success line, then marks the backend ready.
  ui_probe_loop(app, server.port());
  EXPECT_EQ(roots.load(), 3);
  expect_paused_500ms(times.gaps(), 2);
  EXPECT_EQ(app.last_probe.copy(), "health 200 + HTML en /");
  EXPECT_THAT(launcher_log_lines(), ElementsAre("sidecar listo: health 200 + HTML en /"));
  EXPECT_TRUE(app.status.copy().canContinue);
}

}  // namespace
}  // namespace larkspur
