#pragma once
// Shared by the probe, navigation and run-event tests: small HTTP servers on
// 127.0.0.1 and the launcher's log as lines.

#include <fstream>
#include <string>
#include <vector>

#include "main/config.h"
#include "support/loopback_server.h"

namespace larkspur::testing {

inline void answer(httplib::Response& response, int status, const std::string& body,
                   const std::string& type = "text/plain") {
  response.status = status;
  if (status != 204) response.set_content(body, type);
}

// The lines of logs/ollama.log below the data directory of the current HOME.
inline std::vector<std::string> log_lines() {
  std::ifstream file(data_dir() / "logs" / "ollama.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

inline size_t count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace larkspur::testing
