/*
 * Tests the application's configuration and log. It checks the built-in record and its JSON text,
 * and load_app_config, which reads an object or array form and reports failures with their kind,
 * key, line and column. It also checks app_config_or_fatal, data_dir, which is derived from HOME,
 * and log_line, which appends to logs/ollama.log under that directory. Because data_dir follows
 * HOME, every directory and log case sets up a TempHome before touching files, so HOME is restored
 * afterwards.
 */
#include "core/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "runtime/locations.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace larkspur {
namespace {

using testing::read_file;
using testing::TempHome;

// The model that the single built-in tier is expected to name.
constexpr const char* kModel = "hf.co/bartowski/Qwen2.5-Coder-7B-Instruct-GGUF:Q4_K_M";

// The built-in record has one tier with a zero RAM limit and no extra models.
TEST(BuiltInConfig, GivesTheProductRecord) {
  const AppConfig& config = app_config();
  EXPECT_EQ(config.productName, "Larkspur");
  EXPECT_EQ(config.dataDirName, "Larkspur");
  ASSERT_EQ(config.ollamaTiers.size(), 1u);
  EXPECT_EQ(config.ollamaTiers[0].maxRamGb, 0.0);
  EXPECT_EQ(config.ollamaTiers[0].model, kModel);
  EXPECT_TRUE(config.extraModels.empty());
  // Comparing addresses shows that a second call returns the same record object, not a newly read
  // copy.
  EXPECT_EQ(&app_config(), &config);
}

// The built-in text must stay hand-readable: two-space indents, no tabs and a final newline. The
// limit is written as the integer 0, not 0.0.
TEST(BuiltInConfig, IsIndentedJsonEndingWithANewline) {
  const std::string_view text = kBuiltInConfig;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("{\n  \"productName\": \"Larkspur\",\n  \"dataDirName\": \"Larkspur\",\n"));
  EXPECT_NE(text.find("\"maxRamGb\": 0,"), std::string_view::npos);
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const size_t indent = line.find_first_not_of(' ');
    EXPECT_EQ(indent % 2, 0u) << line;
    EXPECT_EQ(line.find('\t'), std::string::npos) << line;
  }
}

// Unknown keys are skipped even when repeated, as "x" and "extra" are here, while repeated known
// fields are refused by the next test. Tiers may be objects or [maxRamGb, model] pairs. The whole
// record may be an array of three or four elements, with the fourth being extraModels.
TEST(ConfigReader, AcceptsTheGoodForms) {
  struct Case {
    const char* name;
    std::string text;
    AppConfig expected;
  };
  // Aggregate order is productName, dataDirName, ollamaTiers, extraModels; each tier is {maxRamGb,
  // model}.
  const AppConfig plain{"P", "D", {{8, "a"}, {16.5, "b"}}, {"x", "y"}};
  const AppConfig no_extras{"P", "D", {{8, "a"}}, {}};
  const std::vector<Case> cases = {
      {"object form", R"({"productName":"P","dataDirName":"D","ollamaTiers":[{"maxRamGb":8,"model":"a"},)"
                      R"({"maxRamGb":16.5,"model":"b"}],"extraModels":["x","y"]})",
       plain},
      {"keys in any order, white space around", " \r\n\t{\"extraModels\":[\"x\",\"y\"],\"ollamaTiers\":[{\"model\":\"a\","
                                                "\"maxRamGb\":8},[16.5,\"b\"]],\"dataDirName\":\"D\",\"productName\":\"P\"}\n\t ",
       plain},
      {"tier as a two-element array", R"({"productName":"P","dataDirName":"D","ollamaTiers":[[8,"a"]]})", no_extras},
      {"missing extraModels is empty",
       R"({"productName":"P","dataDirName":"D","ollamaTiers":[{"maxRamGb":8,"model":"a"}]})", no_extras},
      {"other keys skipped whatever their value",
       R"({"x":{"productName":1,"y":[null,true,false,-1.5e-3,{"z":[]}]},"productName":"P","dataDirName":"D",)"
       R"("ollamaTiers":[{"maxRamGb":8,"extra":{"model":5},"model":"a","extra":null}],"x":"again"})",
       no_extras},
      {"record as an array of three", R"(["P","D",[[8,"a"]]])", no_extras},
      {"record as an array of four", R"(["P","D",[[8,"a"],{"maxRamGb":16.5,"model":"b"}],["x","y"]])", plain},
      {"numbers in every JSON form", R"({"productName":"P","dataDirName":"D","ollamaTiers":[[8.0,"a"],[0.165e2,"b"]],)"
                                     R"("extraModels":["x","y"]})",
       plain},
      {"escapes and UTF-8 in texts",
       R"({"productName":"Pr\u00f3\"d\\\/\n","dataDirName":"Dó😀\ud83d\ude00","ollamaTiers":[]})",
       AppConfig{"Pró\"d\\/\n", "Dó😀😀", {}, {}}},
  };
  for (const Case& c : cases) {
    Result<AppConfig> config = load_app_config(c.text);
    // ASSERT rather than EXPECT, since the checks below dereference the result.
    ASSERT_TRUE(config.ok()) << c.name << ": " << config.error();
    EXPECT_EQ(config->productName, c.expected.productName) << c.name;
    EXPECT_EQ(config->dataDirName, c.expected.dataDirName) << c.name;
    // Sizes are asserted before indexing so that a short list cannot be read past its end.
    ASSERT_EQ(config->ollamaTiers.size(), c.expected.ollamaTiers.size()) << c.name;
    for (size_t i = 0; i < c.expected.ollamaTiers.size(); ++i) {
      EXPECT_EQ(config->ollamaTiers[i].maxRamGb, c.expected.ollamaTiers[i].maxRamGb) << c.name;
      EXPECT_EQ(config->ollamaTiers[i].model, c.expected.ollamaTiers[i].model) << c.name;
    }
    EXPECT_EQ(config->extraModels, c.expected.extraModels) << c.name;
  }
}

// Positions are 1-based. Syntax errors point at the offending character: in {"productName":"P",}
// the '}' is character 20, where a key was expected. A missing field is reported just past the
// object's closing brace (column 44 after the 43-character text). A duplicate is reported at the
// opening quote of the repeated key. A type error is reported where the value starts.
TEST(ConfigReader, RefusesTheBadFormsNamingKindKeyAndPlace) {
  struct Case {
    std::string text;
    std::string error;  // the whole description
  };
  // A valid tiers fragment lets each missing-field case lack only the field it names.
  const std::string tiers = R"("ollamaTiers":[[8,"a"]])";
  const std::vector<Case> cases = {
      {"", "syntax error: unexpected end of text, expected a value at line 1 column 1"},
      {"{", "syntax error: unexpected end of text in an object at line 1 column 2"},
      {"nul", "syntax error: expected a value at line 1 column 1"},
      {R"({"productName":"P",})", "syntax error: expected a key at line 1 column 20"},
      {R"({"productName" "P"})", "syntax error: expected ':' at line 1 column 16"},
      {"{\"productName\":\"P\n\"}", "syntax error: control character in a string at line 1 column 18"},
      {"{\"productName\":\"\xff\"}", "syntax error: invalid UTF-8 in a string at line 1 column 16"},
      {R"({"productName":"\q"})", "syntax error: invalid escape at line 1 column 18"},
      {R"({"productName":"\ud800"})", "syntax error: lone surrogate in \\u escape at line 1 column 23"},
      {R"({"x":01})", "syntax error: expected ',' or '}' at line 1 column 7"},
      {R"({"dataDirName":"D",)" + tiers + "}", "missing field `productName` in struct AppConfig at line 1 column 44"},
      {R"({"productName":"P",)" + tiers + "}", "missing field `dataDirName` in struct AppConfig at line 1 column 44"},
      {R"({"productName":"P","dataDirName":"D"})", "missing field `ollamaTiers` in struct AppConfig at line 1 column 38"},
      {"{\"productName\":\"P\",\n\"dataDirName\":\"D\",\n\"dataDirName\":\"E\"}",
       "duplicate field `dataDirName` at line 3 column 1"},
      {R"({"extraModels":[],"extraModels":[]})", "duplicate field `extraModels` at line 1 column 19"},
      {R"({"productName":null})", "invalid type: null, expected a string for `productName` at line 1 column 16"},
      {R"({"dataDirName":7})", "invalid type: number, expected a string for `dataDirName` at line 1 column 16"},
      {R"({"ollamaTiers":{}})",
       "invalid type: object, expected a list of struct Tier for `ollamaTiers` at line 1 column 16"},
      {R"({"extraModels":null})",
       "invalid type: null, expected a list of strings for `extraModels` at line 1 column 16"},
      {R"({"extraModels":["a",1]})", "invalid type: number, expected a string for `extraModels` at line 1 column 21"},
      {R"({"ollamaTiers":[5]})", "invalid type: number, expected struct Tier at line 1 column 17"},
      {R"({"ollamaTiers":[{"maxRamGb":"8","model":"a"}]})",
       "invalid type: string, expected a number for `maxRamGb` at line 1 column 29"},
      {R"({"ollamaTiers":[{"maxRamGb":8,"model":true}]})",
       "invalid type: boolean, expected a string for `model` at line 1 column 39"},
      {R"({"ollamaTiers":[{"maxRamGb":8}]})", "missing field `model` in struct Tier at line 1 column 31"},
      {R"({"ollamaTiers":[{"model":"a"}]})", "missing field `maxRamGb` in struct Tier at line 1 column 30"},
      {R"({"ollamaTiers":[{"maxRamGb":8,"maxRamGb":9,"model":"a"}]})",
       "duplicate field `maxRamGb` at line 1 column 31"},
      {R"({"ollamaTiers":[[8]]})", "invalid length 1, expected struct Tier with 2 elements at line 1 column 17"},
      {R"({"ollamaTiers":[[8,"a",1]]})", "invalid length 3, expected struct Tier with 2 elements at line 1 column 17"},
      {R"({"ollamaTiers":[["a",8]]})", "invalid type: string, expected a number for `maxRamGb` at line 1 column 18"},
      {R"(["P","D"])", "invalid length 2, expected struct AppConfig with 4 elements at line 1 column 1"},
      {R"(["P","D",[],[],5])", "invalid length 5, expected struct AppConfig with 4 elements at line 1 column 1"},
      {R"([1,"D",[]])", "invalid type: number, expected a string for `productName` at line 1 column 2"},
      {R"("Larkspur")", "invalid type: string, expected struct AppConfig at line 1 column 1"},
      {R"({"productName":"P","dataDirName":"D",)" + tiers + "}\n x",
       "trailing characters at line 2 column 2"},
      {R"(["P","D",[]]])", "trailing characters at line 1 column 13"},
  };
  // The whole message is compared, so any change to wording or position breaks these cases.
  for (const Case& c : cases) {
    Result<AppConfig> config = load_app_config(c.text);
    ASSERT_FALSE(config.ok()) << c.text;
    EXPECT_EQ(config.error(), c.error) << c.text;
  }
}

// Magnitudes beyond double's range round to a signed infinity, and tiny ones round to a signed
// zero, rather than failing. This also holds for exponents too long for any integer type, and in a
// skipped key as well as a read field.
TEST(ConfigReader, AcceptsNumbersBeyondADoublesRange) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const std::string zeros(400, '0');
  const struct Row {
    std::string number;
    double value;  // rounded to the nearest double: an infinity or a signed zero
  } rows[] = {
      {"1e400", kInfinity},
      {"-1e400", -kInfinity},
      {"1" + zeros, kInfinity},
      {"1000e306", kInfinity},
      {"0.001e99999999999999999999999", kInfinity},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0." + zeros + "1", 0.0},
      {"10.5e-99999999999999999999999", 0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"0e99999", 0.0},
  };
  for (const Row& row : rows) {
    // Labels each failure with the number text under test.
    SCOPED_TRACE(row.number);
    // The same number in a skipped key, too.
    Result<AppConfig> config = load_app_config(R"({"skipped":)" + row.number +
                                               R"(,"productName":"P","dataDirName":"D","ollamaTiers":[{"maxRamGb":)" +
                                               row.number + R"(,"model":"a"}]})");
    ASSERT_TRUE(config.ok()) << config.error();
    ASSERT_EQ(config->ollamaTiers.size(), 1u);
    EXPECT_EQ(config->ollamaTiers[0].maxRamGb, row.value);
    // Needed because -0.0 == 0.0; only the sign bit tells "-1e-400" apart from "1e-400".
    EXPECT_EQ(std::signbit(config->ollamaTiers[0].maxRamGb), std::signbit(row.value));
  }
  // An infinite limit covers every machine; a negative one is only the last resort.
  Result<AppConfig> tiers = load_app_config(R"(["P","D",[[-1e999,"never"],[1e999,"all"],[0,"last"]]])");
  ASSERT_TRUE(tiers.ok()) << tiers.error();
  // With 1 << 60 passed, far beyond any finite limit, the tier with the infinite limit, "all", is
  // the one expected.
  EXPECT_EQ(select_model_for(tiers->ollamaTiers, uint64_t{1} << 60), "all");
}

TEST(ConfigReader, DeepNestingIsAnErrorNotACrash) {
  // 100000 nested arrays inside a skipped key must end in a reported error rather than exhausting
  // the stack.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  Result<AppConfig> config = load_app_config(deep);
  ASSERT_FALSE(config.ok());
  // Only the prefix is checked; the position in the message is left unpinned.
  EXPECT_TRUE(config.error().starts_with("syntax error: nesting too deep")) << config.error();
}

// The fatal path prints "appconfig.json invalido: " followed by the reader's own message and a
// newline. The ^ and $ anchors forbid any other output. The trailing "x" is character 14, the
// first after the value and its space.
TEST(ConfigReaderDeathTest, UnreadableTextIsFatalWithItsCause) {
  EXPECT_DEATH(app_config_or_fatal(R"({"productName":"P","productName":"Q"})"),
               "^appconfig\\.json invalido: duplicate field `productName` at line 1 column 20\n$");
  EXPECT_DEATH(app_config_or_fatal(R"(["P","D",[]] x)"),
               "^appconfig\\.json invalido: trailing characters at line 1 column 14\n$");
}

// Sets HOME (or unsets it) for one case; TempHome restores the original.
void set_home(const char* value) {
  // A null value removes HOME entirely rather than setting it empty.
  if (value != nullptr) {
    ::setenv("HOME", value, 1);
  } else {
    ::unsetenv("HOME");
  }
}

// A trailing slash in HOME is not doubled, and an empty HOME gives a relative path. Both an unset
// HOME and one that is not valid UTF-8 fall back to ".". Valid non-ASCII text and spaces are kept
// as they are.
TEST(DataDir, FollowsHome) {
  // Restores HOME after the cases change it.
  TempHome restore;
  struct Case {
    const char* home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/h", "/h/Library/Application Support/Larkspur"},
      {"/h/", "/h/Library/Application Support/Larkspur"},
      {"/", "/Library/Application Support/Larkspur"},
      {"", "Library/Application Support/Larkspur"},
      {nullptr, "./Library/Application Support/Larkspur"},
      {"/h\xff", "./Library/Application Support/Larkspur"},
      {"/hó me", "/hó me/Library/Application Support/Larkspur"},
  };
  for (const Case& c : cases) {
    set_home(c.home);
    EXPECT_EQ(data_dir().string(), c.expected) << (c.home ? c.home : "(unset)");
  }
}

// Each call appends its text plus one newline: "relayed line\n" becomes "relayed line\n\n" and ""
// becomes "\n", giving the three newlines in a row expected below.
TEST(LogLine, FirstLineCreatesTheDirectoriesAndLinesAppendUnchanged) {
  TempHome home;
  ASSERT_FALSE(std::filesystem::exists(data_dir()));
  log_line("bootstrap: Larkspur");
  log_line("relayed line\n");
  log_line("");
  log_line("ó \"x\"\ttab");
  const auto log = data_dir() / "logs" / "ollama.log";
  EXPECT_EQ(read_file(log), "bootstrap: Larkspur\nrelayed line\n\n\nó \"x\"\ttab\n");

  // The umask can only be read by setting it, so it is set to 0 and then put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // The file is expected to be created as 0666 and its directory as 0777, both reduced by the
  // umask.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);
}

// When the directory cannot be made, log_line neither fails nor touches the file in the way.
TEST(LogLine, UnusableDirectoryLosesTheMessageQuietly) {
  TempHome home;
  // A plain file where "Library" should be: no directory can be made below it.
  std::ofstream(home.path() / "Library") << "not a directory";
  log_line("lost");
  EXPECT_EQ(read_file(home.path() / "Library"), "not a directory");
}

// A special file where the log should be: the launcher never waits on it and
// writes nothing into it; the lines are lost, and standard error says so once
// in the life of a process (here one of its own).
TEST(LogLine, SpecialFileInItsPlaceIsToldOnceOnStandardError) {
  using testing::SpecialFile;
  // FIFO, directory and socket cases; the FIFO appears both with and without an open reader.
  struct Case {
    SpecialFile kind;
    bool reader;  // a FIFO that a reader holds open, which a writer's open does not refuse
  } cases[] = {{SpecialFile::Fifo, false}, {SpecialFile::Fifo, true}, {SpecialFile::Directory, false},
               {SpecialFile::Socket, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::describe(c.kind) + (c.reader ? " with a reader" : ""));
    TempHome home;
    const auto log = data_dir() / "logs" / "ollama.log";
    ASSERT_TRUE(testing::make_special_file(log, c.kind));
    // O_NONBLOCK keeps this open from waiting for a writer to appear.
    const int reader = c.reader ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    std::string told;
    // The shell merges the fixture's standard error into its captured output, so told holds
    // exactly what it reported there.
    const Result<ExitStatus> ran = run_and_wait(
        testing::command("sh", {"-c", "\"$0\" lines 3 2>&1", std::string(LARKSPUR_BINARY_DIR) + "/fixtures/log_writer"}),
        &told);
    ASSERT_TRUE(ran && ran->success());
    EXPECT_EQ(told, "log_line: no se puede escribir el log (" + log.string() +
                        ": not a regular file); sus lineas se pierden\n");
    struct stat info {};
    // lstat inspects the special file itself, which must still be there and not be a regular file.
    ASSERT_EQ(::lstat(log.c_str(), &info), 0);
    EXPECT_FALSE(S_ISREG(info.st_mode));
    if (reader >= 0) {
      char byte = 0;
      // read returning 0 means no bytes are waiting: no log line went into the FIFO.
      EXPECT_EQ(::read(reader, &byte, 1), 0) << "a line reached the FIFO";
      ::close(reader);
    }
  }
}

// Two 100000-byte lines written at once must each land whole, in either order, never interleaved.
TEST(LogLine, TwoThreadsGiveTwoWholeLines) {
  TempHome home;
  const std::string a(100000, 'a'), b(100000, 'b');
  std::thread first([&] { log_line(a); });
  std::thread second([&] { log_line(b); });
  first.join();
  second.join();
  const std::string text = read_file(data_dir() / "logs" / "ollama.log");
  EXPECT_TRUE(text == a + "\n" + b + "\n" || text == b + "\n" + a + "\n");
}

}  // namespace
}  // namespace larkspur
