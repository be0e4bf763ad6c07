#pragma once
// Shared by the probe, navigation and run-event tests: answers of their small
// HTTP servers on 127.0.0.1, and counting lines of the launcher's log.

#include <string>
#include <vector>

#include "support/files.h"
#include "support/loopback_server.h"

namespace larkspur::testing {

inline void answer(httplib::Response& response, int status, const std::string& body,
                   const std::string& type = "text/plain") {
  response.status = status;
  if (status != 204) response.set_content(body, type);
}

inline size_t count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace larkspur::testing
