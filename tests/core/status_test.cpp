/*
 * Tests the status record's JSON form and its two outlets. status_to_json is compared byte for
 * byte with expected lines, so key order, escaping, the null-versus-present rule for optional
 * fields and the repair of bytes that are not UTF-8 are all fixed here. write_desktop_status is
 * run in a temporary HOME for whole-file replacement, file mode, failure and special files.
 * publish_status is run with a fake shell, which shows the applied change, the file and one
 * emitted event per call. Each fixture gives every test a fresh TempHome, and Publish also creates
 * the data directory, without which nothing is written.
 */
#include "core/status.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/app_state.h"
#include "core/config.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace larkspur {
namespace {

using testing::FakeShell;
using testing::read_file;
using testing::TempHome;

// Starts from initial_status so that backendUrl stays null, both flags stay false and backendError
// stays unset unless a case sets them afterwards.
StatusPayload record(std::string phase, std::string message, int32_t percent) {
  StatusPayload status = initial_status();
  status.phase = std::move(phase);
  status.message = std::move(message);
  status.percent = percent;
  return status;
}

TEST(StatusJson, FirstRecordIsTheExactLine) {
  const std::string json = status_to_json(initial_status());
  EXPECT_EQ(json,
            R"({"phase":"starting","message":"Iniciando servicios...","percent":-1,"backendUrl":null,)"
            R"("canContinue":false,"ollamaDone":false})");
  EXPECT_EQ(json.size(), 125u);
}

TEST(StatusJson, TableOfRecords) {
  struct Case {
    const char* name;
    StatusPayload status;
    std::string json;
  };
  // Every optional field is set, so backendError appears, always as the last key after ollamaDone.
  StatusPayload full = record("ready", "Abriendo la aplicación...", 100);
  full.backendUrl = "http://127.0.0.1:7860/";
  full.canContinue = true;
  full.ollamaDone = true;
  full.backendError = "connection refused";
  // An optional set to an empty string still counts as present: backendError "" keeps its key and
  // backendUrl "" is written as "" rather than null.
  StatusPayload empty_error = record("warning", "", 0);
  empty_error.backendError = "";
  StatusPayload empty_url = record("loading-ui", "x", 5);
  empty_url.backendUrl = "";

  const std::vector<Case> cases = {
      {"every field set", full,
       R"({"phase":"ready","message":"Abriendo la aplicación...","percent":100,"backendUrl":"http://127.0.0.1:7860/",)"
       R"("canContinue":true,"ollamaDone":true,"backendError":"connection refused"})"},
      {"empty backendError keeps the key", empty_error,
       R"({"phase":"warning","message":"","percent":0,"backendUrl":null,"canContinue":false,"ollamaDone":false,)"
       R"("backendError":""})"},
      {"empty backendUrl is a string, not null", empty_url,
       R"({"phase":"loading-ui","message":"x","percent":5,"backendUrl":"","canContinue":false,"ollamaDone":false})"},
      {"escapes", record("ollama", "a\"b\\c\nd\te\rf\bg\fh", 1),
       R"({"phase":"ollama","message":"a\"b\\c\nd\te\rf\bg\fh","percent":1,"backendUrl":null,)"
       R"("canContinue":false,"ollamaDone":false})"},
      {"other control characters as lowercase \\u00xx", record("ollama", std::string("\x01\x1f\x1b", 3) + std::string(1, '\0'), 2),
       R"({"phase":"ollama","message":"\u0001\u001f\u001b\u0000","percent":2,"backendUrl":null,)"
       R"("canContinue":false,"ollamaDone":false})"},
      {"slash, DEL and non-ASCII stay raw", record("downloading", "a/b \x7f ó á ñ € 😀", -1),
       "{\"phase\":\"downloading\",\"message\":\"a/b \x7f ó á ñ € 😀\",\"percent\":-1,\"backendUrl\":null,"
       "\"canContinue\":false,\"ollamaDone\":false}"},
      {"extreme percent", record("ollama", "m", INT32_MIN),
       R"({"phase":"ollama","message":"m","percent":-2147483648,"backendUrl":null,"canContinue":false,"ollamaDone":false})"},
  };
  // The case name tags any failure, since all cases share one test.
  for (const Case& c : cases) {
    EXPECT_EQ(status_to_json(c.status), c.json) << c.name;
  }
}

// Every byte from NUL to DEL plus non-ASCII text, read back through a real parser, must give the
// same string. This shows the escaping loses nothing for either field that carries it.
TEST(StatusJson, EveryAsciiCharacterRoundTripsThroughAJsonParser) {
  std::string message;
  for (int c = 0; c < 0x80; ++c) message += static_cast<char>(c);
  message += "Ñandú";
  StatusPayload status = record("ollama", message, 42);
  status.backendError = message;
  const auto parsed = nlohmann::json::parse(status_to_json(status));
  EXPECT_EQ(parsed["message"].get<std::string>(), message);
  EXPECT_EQ(parsed["backendError"].get<std::string>(), message);
  EXPECT_EQ(parsed["percent"].get<int>(), 42);
}

// Whatever bytes reach a text (a system error in another locale, a path, a
// backend's output), the form is valid JSON: each ill-formed sequence is
// written as U+FFFD and everything around it as before.
TEST(StatusJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // U+FFFD encoded in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Each ill-formed byte gets its own replacement. The overlong C0 AF gives two replacements and
  // the surrogate ED A0 80 gives three. A sequence cut short gives one replacement, and the byte
  // after it, like the 'x' following E2 80, is kept.
  const Case cases[] = {
      {"a stray byte", "a\xFF" "b", "a" + r + "b"},
      {"cut short before ASCII", "Error: \xE2\x80" "x", "Error: " + r + "x"},
      {"cut short at the end", "fin \xF0\x9F\x90", "fin " + r},
      {"overlong", "\xC0\xAF" "etc", r + r + "etc"},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"Latin-1 among UTF-8 and escapes", "ñ\t\xF1" "o \"\xE9\" ó", "ñ\\t" + r + "o \\\"" + r + "\\\" ó"},
  };
  // The same bytes go into all three string fields, so each field passes through the same repair.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusPayload status = record("warning", c.bytes, 3);
    status.backendUrl = c.bytes;
    status.backendError = c.bytes;
    const std::string json = status_to_json(status);
    EXPECT_EQ(json, R"({"phase":"warning","message":")" + c.text + R"(","percent":3,"backendUrl":")" + c.text +
                        R"(","canContinue":false,"ollamaDone":false,"backendError":")" + c.text + "\"}");
    // The parser refuses text that is not UTF-8.
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    // With exceptions off, bad input comes back as a discarded value instead of throwing.
    ASSERT_FALSE(parsed.is_discarded());
    // Both sides are decoded as JSON, so the escapes inside c.text are compared by meaning, not by
    // spelling.
    EXPECT_EQ(parsed["message"], nlohmann::json::parse("\"" + c.text + "\""));
  }
}

class StatusFile : public ::testing::Test {
 protected:
  TempHome home;
  std::filesystem::path status_path() { return data_dir() / "desktop_status.json"; }
};

// Without the data directory the write creates nothing, so HOME stays empty.
TEST_F(StatusFile, MissingDataDirectoryIsNotCreated) {
  write_desktop_status(initial_status());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library"));
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST_F(StatusFile, ReplacesTheContentWithModeFromUmaskAndLeavesNoTemporaryFile) {
  std::filesystem::create_directories(data_dir());
  // Writing a longer record first shows that the shorter one replaces the whole file and leaves no
  // tail behind.
  write_desktop_status(record("ollama", std::string(500, 'x'), 10));
  const StatusPayload shorter = record("ready", "ok", 100);
  write_desktop_status(shorter);
  EXPECT_EQ(read_file(status_path()), status_to_json(shorter));

  // umask has no read-only form, so it is set and then put back to learn its value.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(status_path().c_str(), &info), 0);
  // For example, umask 022 gives 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  // Exactly one entry means no temporary file is left next to the record.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data_dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(StatusFile, FailedWriteKeepsThePreviousRecordAndLeavesNoTemporaryFile) {
  std::filesystem::create_directories(data_dir());
  const StatusPayload before = record("ollama", "before", 1);
  write_desktop_status(before);
  // A file size limit makes the write fail part-way, as a full disk would
  // (permissions cannot, since tests may run as root).
  const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  // 20 bytes is shorter than any record, so the write must fail part-way.
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  write_desktop_status(record("ollama", "after", 2));
  // The limit is restored before anything else reads or writes files.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  ::signal(SIGXFSZ, previous_handler);

  // The earlier record survives whole, so replacement is all or nothing.
  EXPECT_EQ(read_file(status_path()), status_to_json(before));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data_dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The record goes in by rename, which opens nothing: what stands in its place
// is replaced, except a directory, which stays where it is with what it holds.
TEST_F(StatusFile, SpecialFileInItsPlace) {
  using testing::SpecialFile;
  std::filesystem::create_directories(data_dir());
  for (SpecialFile kind : {SpecialFile::Fifo, SpecialFile::Socket, SpecialFile::Directory}) {
    SCOPED_TRACE(testing::describe(kind));
    // This clears whatever the previous kind left at the path.
    std::filesystem::remove_all(status_path());
    ASSERT_TRUE(testing::make_special_file(status_path(), kind));
    // A file inside the directory shows that its contents are left untouched.
    if (kind == SpecialFile::Directory) testing::write_file(status_path() / "kept", "mine");
    write_desktop_status(initial_status());
    if (kind == SpecialFile::Directory) {
      EXPECT_EQ(read_file(status_path() / "kept"), "mine");
    } else {
      EXPECT_EQ(read_file(status_path()), status_to_json(initial_status()));
    }
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data_dir())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

class Publish : public ::testing::Test {
 protected:
  TempHome home;
  FakeShell shell;
  App app;
  // The fake shell must be in place before any publish, because events are sent through app.shell.
  void SetUp() override {
    app.shell = &shell;
    std::filesystem::create_directories(data_dir());
  }
};

// Each change edits the current record, so fields the second lambda leaves alone keep the values
// set by the first.
TEST_F(Publish, ChangeKeepsOtherFieldsAndReachesFileAndEventOnce) {
  publish_status(app, [](StatusPayload& s) {
    s.backendUrl = "http://127.0.0.1:7861/";
    s.canContinue = true;
    s.backendError = "earlier";
  });
  publish_status(app, [](StatusPayload& s) {
    s.phase = "downloading";
    s.message = "Descargando modelo...";
    s.percent = 37;
  });
  StatusPayload expected = record("downloading", "Descargando modelo...", 37);
  expected.backendUrl = "http://127.0.0.1:7861/";
  expected.canContinue = true;
  expected.backendError = "earlier";
  EXPECT_EQ(app.status.copy(), expected);

  EXPECT_EQ(read_file(data_dir() / "desktop_status.json"), status_to_json(expected));
  const auto events = shell.emitted();
  // One event per publish_status call, both named "status".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, "status");
  EXPECT_EQ(events[1].payload, status_to_json(expected));
}

TEST_F(Publish, FailedDeliveryIsIgnoredAndTheFileIsStillWritten) {
  // With the loop gone, emit_status reports failure and no event is recorded.
  shell.set_loop_gone(true);
  EXPECT_FALSE(emit_status(app, initial_status()).ok());
  // publish_status still applies the change and writes the file when delivery fails.
  publish_status(app, [](StatusPayload& s) { s.phase = "warning"; });
  EXPECT_EQ(app.status.copy().phase, "warning");
  EXPECT_EQ(nlohmann::json::parse(read_file(data_dir() / "desktop_status.json"))["phase"], "warning");
  EXPECT_TRUE(shell.emitted().empty());
}

}  // namespace
}  // namespace larkspur
