#include "core/status.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "core/app_state.h"
#include "core/config.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "platform/utf8.h"

namespace larkspur {

namespace {

bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Bytes that are not UTF-8 go out as U+FFFD, so the form stays valid JSON
// whatever text reaches a record.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t end = i + 1;
    if (is_plain_ascii(c)) {
      while (end < text.size() && is_plain_ascii(static_cast<unsigned char>(text[end]))) ++end;
      out.append(text.substr(i, end - i));
    } else if (c >= 0x80) {
      // A UTF-8 sequence never holds an ASCII byte, so each run of other bytes is judged alone.
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      append_lossy_utf8(out, text.substr(i, end - i));
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        }
      }
    }
    i = end;
  }
  out += '"';
}

}  // namespace

StatusPayload initial_status() {
  StatusPayload status;
  status.phase = "starting";
  status.message = "Iniciando servicios...";
  status.percent = -1;
  return status;
}

std::string status_to_json(const StatusPayload& status) {
  std::string out;
  out.reserve(160 + status.message.size());
  out += "{\"phase\":";
  append_json_string(out, status.phase);
  out += ",\"message\":";
  append_json_string(out, status.message);
  out += ",\"percent\":";
  out += std::to_string(status.percent);
  out += ",\"backendUrl\":";
  if (status.backendUrl) {
    append_json_string(out, *status.backendUrl);
  } else {
    out += "null";
  }
  out += ",\"canContinue\":";
  out += status.canContinue ? "true" : "false";
  out += ",\"ollamaDone\":";
  out += status.ollamaDone ? "true" : "false";
  if (status.backendError) {
    out += ",\"backendError\":";
    append_json_string(out, *status.backendError);
  }
  out += '}';
  return out;
}

namespace {

// The two halves of a publication, given the record's JSON form once.
void write_status_text(std::string_view json) {
  // A fresh file beside the status file, put in its place in one step: a
  // reader sees the old record or the new one, never a part of one. The name is unique per
  // call so that concurrent writers never share a temporary file.
  static std::atomic<uint64_t> counter{0};
  const std::filesystem::path dir = data_dir();
  const std::filesystem::path target = dir / "desktop_status.json";
  const std::filesystem::path temporary =
      dir / (".desktop_status.json." + std::to_string(::getpid()) + "." +
             std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp");
  // The data directory is not created here: a missing one makes this fail.
  (void)replace_file_with_text(temporary, target, json);
}

Status emit_status_text(App& app, std::string_view json) {
  if (app.shell == nullptr) return {};
  return app.shell->emit("status", json);
}

}  // namespace

void write_desktop_status(const StatusPayload& status) { write_status_text(status_to_json(status)); }

Status emit_status(App& app, const StatusPayload& status) { return emit_status_text(app, status_to_json(status)); }

void publish_status(App& app, const std::function<void(StatusPayload&)>& change) {
  AppStatus& slot = app.status;
  auto [generation, copy] = slot.with([&](StatusPayload& record) {
    change(record);
    return std::pair{++slot.generation, record};
  });
  std::lock_guard delivering(slot.delivery);
  // A newer record has already gone out: writing this one would end the file
  // and the event stream with a stale record.
  if (generation < slot.delivered) return;
  slot.delivered = generation;
  const std::string json = status_to_json(copy);
  write_status_text(json);
  [[maybe_unused]] const Status emitted = emit_status_text(app, json);
}

void publish_phase(App& app, std::string_view phase, std::string_view message, int32_t percent) {
  publish_status(app, [&](StatusPayload& status) {
    status.phase = phase;
    status.message = message;
    status.percent = percent;
  });
}

}  // namespace larkspur
