#include "core/backend_probe.h"

#include <string>
#include <thread>

#include "core/config.h"
#include "core/status.h"
#include "platform/http.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace larkspur {

namespace {

constexpr int kHealthTries = 120;
constexpr int kReadinessTries = 3600;
constexpr std::chrono::milliseconds kProbePause{500};
constexpr size_t kHeadCharacters = 120;
// The interface report is a line of JSON; what is longer is not the backend's.
constexpr size_t kReportCharacters = 1000;

Result<HttpResponse> backend_get(uint16_t port, std::string_view path) {
  HttpOptions options;
  options.total_limit = kBackendRequestLimit;
  // The status decides; a body that cannot be read counts as none.
  options.keep_head_on_body_failure = true;
  return http_get(backend_address(port, path), options);
}

// Whether a character stands as itself in the quoted head. Controls,
// separators other than the plain space, common format characters, private
// use and noncharacters are written as escapes.
bool printable(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD},   {0x061C, 0x061C},   {0x1680, 0x1680},
      {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kHidden) {
    if (c >= r.first && c <= r.last) return false;
  }
  return (c & 0xFFFE) != 0xFFFE;  // the last two code points of every plane are noncharacters
}

// The text between double quotes, with escapes for quotes, backslashes and
// characters that do not print.
std::string quoted(std::u32string_view text) {
  std::string out = "\"";
  for (char32_t c : text) {
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (printable(c)) {
      append_utf8(out, c);
      continue;
    }
    out += code_point_escape(c);
  }
  return out + "\"";
}

// The first `count` characters of UTF-8 text (as text() gives it).
std::u32string leading_characters(std::string_view text, size_t count) {
  return decode_utf8(text.substr(0, leading_size(text, count))).value_or(std::u32string());
}

bool reports_missing_index(std::string_view body) {
  return body.find("\"indexExists\":false") != std::string_view::npos ||
         body.find("\"indexExists\": false") != std::string_view::npos;
}

bool looks_like_html(std::string_view body) {
  return body.find("<!DOCTYPE") != std::string_view::npos || body.find("<html") != std::string_view::npos;
}

}  // namespace

void record_probe(App& app, const std::string& detail) {
  app.last_probe.with([&](std::string& last) { last = detail; });
}

std::string backend_address(uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

bool wait_backend_health(App& app, uint16_t port) {
  for (int attempt = 0; attempt < kHealthTries; ++attempt) {
    if (app.shutdown.is_set()) return false;
    auto health = backend_get(port, "/api/health");
    if (health && health->status == 200) {
      log_line("GET /api/health 200 — sidecar arriba");
      return true;
    }
    log_line(health ? "GET /api/health status " + std::to_string(health->status)
                    : "GET /api/health error: " + health.error());
    std::this_thread::sleep_for(kProbePause);
  }
  return false;
}

ProbeResult probe_index(uint16_t port) {
  auto health = backend_get(port, "/api/health");
  if (!health) return {false, "GET /api/health error: " + health.error()};
  if (health->status != 200) return {false, "GET /api/health status " + std::to_string(health->status)};

  // Only a readable 200 report counts; any other outcome leaves the decision to "/".
  auto report = backend_get(port, "/api/desktop-ui");
  if (report && report->status == 200 && report->body_readable) {
    const std::string text = report->text();
    log_line("/api/desktop-ui: " + inert_peer_text(cut_peer_text(text, kReportCharacters)));
    if (reports_missing_index(text)) return {false, "sidecar sin app/index.html empaquetado (rebuild PyInstaller)"};
  }

  auto root = backend_get(port, "/");
  if (!root) return {false, "GET / error: " + root.error()};
  const std::string text = root->text();
  if (root->status == 200 && looks_like_html(text)) return {true, "health 200 + HTML en /"};
  const std::u32string head = leading_characters(text, kHeadCharacters);
  return {false,
          "GET / status " + std::to_string(root->status) + " (no HTML). head=" + quoted(std::u32string_view(head))};
}

bool try_mark_backend_ready(App& app, uint16_t port) {
  const ProbeResult probe = probe_index(port);
  record_probe(app, probe.detail);
  log_line("probe try_mark_backend_ready: " + probe.detail);
  if (probe.ok) mark_backend_ready(app, port);
  return probe.ok;
}

void mark_backend_ready(App& app, uint16_t port) {
  const std::string url = backend_address(port, "/");
  publish_status(app, [&](StatusPayload& status) {
    status.backendUrl = url;
    status.canContinue = true;
    status.backendError.reset();
    if (status.ollamaDone) {
      status.phase = "ready";
      status.percent = 100;
      status.message = "Abriendo la aplicación...";
    }
  });
}

void ui_probe_loop(App& app, uint16_t port) {
  for (int attempt = 0; attempt < kReadinessTries; ++attempt) {
    if (app.shutdown.is_set()) return;
    const ProbeResult probe = probe_index(port);
    record_probe(app, probe.detail);
    if (probe.ok) {
      log_line("sidecar listo: " + probe.detail);
      mark_backend_ready(app, port);
      return;
    }
    std::this_thread::sleep_for(kProbePause);
  }
}

}  // namespace larkspur
