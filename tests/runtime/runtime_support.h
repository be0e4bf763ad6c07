#pragma once
// Shared by the runtime tests: copies of the stand-in runtime and programs
// that leave a mark, the published records, and a fixture with a fresh HOME,
// its own PATH, the app with its recording shell and the server the launcher
// recorded, stopped with its group at the end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/config.h"
#include "core/process_stop.h"
#include "platform/process.h"
#include "runtime/locations.h"
#include "support/files.h"
#include "support/launcher_state.h"
#include "support/processes.h"
#include "support/raw_server.h"
#include "support/sockets.h"
#include "support/standin_backend.h"
#include "support/waits.h"

namespace larkspur::testing {

namespace fs = std::filesystem;

// A copy of the stand-in runtime under another name or place.
inline void copy_standin(const fs::path& to, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(to.parent_path());
  fs::copy_file(standin_runtime_path(), to, fs::copy_options::overwrite_existing);
  fs::permissions(to, perms);
}

// A program that appends a line to `marker` each time it runs (mode 0700).
inline void write_marker_program(const fs::path& program, const fs::path& marker) {
  write_file(program, "#!/bin/sh\necho ran >> '" + marker.native() + "'\n");
}

struct Published {
  std::string phase;
  std::string message;
  int percent;
  bool operator==(const Published&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Published& p) {
  return out << "{" << p.phase << ", " << p.message << ", " << p.percent << "}";
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RuntimeTest : public ::testing::Test, protected LauncherState {
 protected:
  RuntimeTest() {
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
  }
  ~RuntimeTest() override {
    stop_recorded_server();
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
  }

  // Takes the launcher's server out of its slot and stops its group.
  void stop_recorded_server() {
    std::optional<ChildProcess> child = app.ollama.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
    if (!child) return;
    // A collected exit frees the pid and its group id for other processes.
    if (!child->collected()) kill_process_group(static_cast<uint32_t>(child->pid()));
    (void)child->kill();
    (void)child->wait();
  }

  std::optional<uint32_t> recorded_pid() {
    return app.ollama.with([](auto& slot) -> std::optional<uint32_t> {
      if (!slot) return std::nullopt;
      return static_cast<uint32_t>(slot->pid());
    });
  }

  std::vector<Published> published() {
    std::vector<Published> out;
    for (const auto& event : shell.emitted()) {
      const auto json = nlohmann::json::parse(event.payload);
      out.push_back({json["phase"], json["message"], json["percent"]});
    }
    return out;
  }

  StatusPayload status() { return app.status.copy(); }

  // A bin folder on PATH, for programs the test places there.
  fs::path path_dir() { return home.path() / "pathbin"; }
  void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

 private:
  std::optional<std::string> saved_path_;
};

}  // namespace larkspur::testing
