#pragma once
// The status record, its JSON form and its one publication path.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace larkspur {

struct App;

struct StatusPayload {
  std::string phase;    // "starting", "ollama", "downloading", "warning", "ready", "loading-ui"
  std::string message;  // the line shown to the user
  int32_t percent = -1; // -1: no percentage known
  std::optional<std::string> backendUrl;
  bool canContinue = false;
  bool ollamaDone = false;
  std::optional<std::string> backendError;

  bool operator==(const StatusPayload&) const = default;
};

StatusPayload initial_status();

// Compact JSON, keys in field order; "backendError" left out when absent.
std::string status_to_json(const StatusPayload& status);

// Replaces "desktop_status.json" in the data directory with the record;
// creates no directory; every failure is ignored.
void write_desktop_status(const StatusPayload& status);

// Sends the event "status" with the record to every listening page.
Status emit_status(App& app, const StatusPayload& status);

// Changes the record under its lock, then writes and emits the copy. However
// publishers interleave, the file and the last event end with the newest record.
void publish_status(App& app, const std::function<void(StatusPayload&)>& change);

// The common change: phase, message and percent; the other fields stay.
void publish_phase(App& app, std::string_view phase, std::string_view message, int32_t percent);

}  // namespace larkspur
