/*
 * Checks how the lines of a model download reply are parsed and how the reply is split into lines.
 * parse_pull_line turns one JSON line into a kind, a Spanish progress message, a percent and a
 * success flag. feed_pull_reply gathers chunks in a PullReplyLines and hands each complete line to
 * a callback. It reports each line longer than kMaxPullLineBytes once instead of passing it on,
 * and it stops when the callback returns false.
 */
#include "runtime/pull_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspur {
namespace {

using Kind = PullLine::Kind;

// Builds multi-byte test text: 300 copies of "é" are 600 bytes but 300 characters, and the status
// cut must count them as characters.
std::string repeated(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Lines the stand-in runtime does not send: number extremes, other JSON kinds,
// Unicode blanks, nesting around its bound, status texts around their bound.
TEST(PullLine, LinesNoRuntimeSendsStillMeanOneThing) {
  // percent is -1 when the line gives no usable total and completed; success is true only for a
  // status of exactly "success" once the blanks around the line are trimmed.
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
      {std::string(64, '[') + std::string(64, ']'), Kind::Progress, "Preparando el modelo ()...", -1, false},
      {std::string(65, '[') + std::string(65, ']'), Kind::Skip, "", -1, false},
      {"{\"status\":" + std::string(63, '[') + std::string(63, ']') + "}", Kind::Progress,
       "Preparando el modelo ()...", -1, false},
      {"{\"status\":\"x\",\"deep\":" + std::string(64, '[') + std::string(64, ']') + "}", Kind::Skip, "", -1, false},
      {std::string(200000, '['), Kind::Skip, "", -1, false},
      // Status texts are cut by characters, marked with "…".
      {"{\"status\":\"" + std::string(200, 'a') + "\"}", Kind::Progress,
       "Preparando el modelo (" + std::string(200, 'a') + ")...", -1, false},
      {"{\"status\":\"" + std::string(201, 'a') + "\"}", Kind::Progress,
       "Preparando el modelo (" + std::string(200, 'a') + "…)...", -1, false},
      {"{\"status\":\"" + repeated("é", 300) + "\"}", Kind::Progress,
       "Preparando el modelo (" + repeated("é", 200) + "…)...", -1, false},
      {"{\"status\":\"" + std::string(199, 'a') + "\\u00e9\\ud83d\\udc26\"}", Kind::Progress,
       "Preparando el modelo (" + std::string(199, 'a') + "é…)...", -1, false},
  };
  // Completed one below a total of 2^64-1 gives 99, and equal values give 100, so the percent
  // holds at the largest totals. Negative, fractional or exponent-form numbers leave percent at -1
  // and fall back to the status text.
  for (const Row& row : rows) {
    // Lines reach 200000 bytes, so only their start goes into the trace.
    SCOPED_TRACE(row.line.substr(0, 80));
    const PullLine line = parse_pull_line(row.line);
    // An error member makes the line an Error even beside a success status. Invalid UTF-8 gives
    // End. Nesting past 64 levels, counting the top value, gives Skip.
    EXPECT_EQ(line.kind, row.kind);
    EXPECT_EQ(line.message, row.message);
    EXPECT_EQ(line.percent, row.percent);
    EXPECT_EQ(line.success, row.success);
  }
}

// The reply cut into lines as it arrives: "CUT" stands for the notice of a
// line past the bound, which never comes out as a line.
TEST(PullReply, LinesAcrossChunksAndTheBoundOnEachLine) {
  // at_bound is exactly kMaxPullLineBytes long and still passes; past_bound is one byte longer and
  // is cut.
  const std::string at_bound(kMaxPullLineBytes, 'a');
  const std::string past_bound(kMaxPullLineBytes + 1, 'b');
  struct Row {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> seen;
    std::string rest;  // the unterminated line left at the end
    bool cutting;
  } rows[] = {
      {"lines in one chunk", {"one\ntwo\r\n\nthree"}, {"one", "two\r", ""}, "three", false},
      {"a line across chunks", {"on", "e\ntw", "o", "\n"}, {"one", "two"}, "", false},
      {"a line at the bound", {at_bound + "\nnext\n"}, {at_bound, "next"}, "", false},
      {"a line at the bound across chunks", {at_bound.substr(0, 10), at_bound.substr(10), "\n"}, {at_bound}, "", false},
      {"a line past the bound", {"before\n" + past_bound + "\nafter\n"}, {"before", "CUT", "after"}, "", false},
      {"past the bound across chunks, cut once",
       {past_bound.substr(0, 100), past_bound.substr(100), std::string(1 << 20, 'c'), "c\nafter"},
       {"CUT"}, "after", false},
      {"a line that never ends", {past_bound, past_bound, past_bound}, {"CUT"}, "", true},
      {"the bound counts the line, not the chunk", {"x\n" + at_bound.substr(1) + "y", "\n"}, {"x", at_bound.substr(1) + "y"},
       "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PullReplyLines reply;
    std::vector<std::string> seen;
    for (const std::string& chunk : row.chunks) {
      EXPECT_TRUE(feed_pull_reply(
          reply, chunk,
          [&](std::string_view line) {
            seen.emplace_back(line);
            return true;
          },
          [&] { seen.emplace_back("CUT"); }));
    }
    // Only a newline ends a line, so a carriage return stays in it. A cut line sends one notice
    // however many chunks it spans and is dropped up to its newline.
    EXPECT_EQ(seen, row.seen);
    EXPECT_EQ(reply.pending, row.rest);
    // cutting stays true while a line past the bound has not yet ended, as in the three-chunk case
    // with no newline.
    EXPECT_EQ(reply.cutting, row.cutting);
    EXPECT_LE(reply.pending.capacity(), 2 * kMaxPullLineBytes) << "what is dropped is not held";
  }
}

TEST(PullReply, AStopLeavesTheRestOfTheChunkUnread) {
  PullReplyLines reply;
  std::vector<std::string> seen;
  EXPECT_FALSE(feed_pull_reply(
      reply, "one\nstop\nthree\n",
      [&](std::string_view line) {
        seen.emplace_back(line);
        // Returning false on "stop" makes feed_pull_reply return false, and "three" is never
        // handed on.
        return line != "stop";
      },
      [] { ADD_FAILURE() << "no line passes the bound"; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "stop"}));
}

}  // namespace
}  // namespace larkspur
