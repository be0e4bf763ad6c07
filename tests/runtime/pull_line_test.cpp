#include "runtime/pull_line.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspur {
namespace {

using Kind = PullLine::Kind;

// Lines the stand-in runtime does not send: number extremes, other JSON kinds,
// Unicode blanks, nesting at the depth a hostile server could send.
TEST(PullLine, LinesNoRuntimeSendsStillMeanOneThing) {
  struct Row {
    std::string line;
    Kind kind;
    std::string message;
    int percent;
    bool success;
  } rows[] = {
      {R"({"status":"x","total":18446744073709551615,"completed":18446744073709551614})", Kind::Progress,
       "Descargando el modelo - 99%", 99, false},
      {R"({"total":18446744073709551615,"completed":18446744073709551615})", Kind::Progress,
       "Descargando el modelo - 100%", 100, false},
      {R"({"status":"x","total":10,"completed":-1})", Kind::Progress, "Preparando el modelo (x)...", -1, false},
      {R"({"status":"x","total":10,"completed":2.5})", Kind::Progress, "Preparando el modelo (x)...", -1, false},
      {R"({"status":"x","total":1e3,"completed":1})", Kind::Progress, "Preparando el modelo (x)...", -1, false},
      {R"({"status":7,"total":4,"completed":1})", Kind::Progress, "Descargando el modelo - 25%", 25, false},
      {R"({"error":null})", Kind::Error, "", -1, false},
      {R"({"status":"success","error":""})", Kind::Error, "", -1, false},
      {"\xE3\x80\x80{\"status\":\"success\"}\xC2\xA0\r", Kind::Progress, "Preparando el modelo (success)...", -1, true},
      {R"({"status":"success "})", Kind::Progress, "Preparando el modelo (success )...", -1, false},
      {"\"success\"", Kind::Progress, "Preparando el modelo ()...", -1, false},
      {"\r", Kind::Skip, "", -1, false},
      {"{\"status\":\"success\"}\r\r", Kind::Progress, "Preparando el modelo (success)...", -1, true},
      {"{\"status\":\"a\xC0\xAF\"}", Kind::End, "", -1, false},
      {std::string(200000, '[') + std::string(200000, ']'), Kind::Progress, "Preparando el modelo ()...", -1, false},
      {std::string(200000, '['), Kind::Skip, "", -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line.substr(0, 80));
    const PullLine line = parse_pull_line(row.line);
    EXPECT_EQ(line.kind, row.kind);
    EXPECT_EQ(line.message, row.message);
    EXPECT_EQ(line.percent, row.percent);
    EXPECT_EQ(line.success, row.success);
  }
}

}  // namespace
}  // namespace larkspur
