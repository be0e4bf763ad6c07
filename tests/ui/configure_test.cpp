// The build step "configure": ui/index.html is the template with its four
// placeholders filled and nothing else changed; ui/accent.css is exact.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using larkspur::testing::count_of;
using larkspur::testing::read_file;

const fs::path kUi = fs::path(LARKSPUR_SOURCE_DIR) / "ui";

// The file's bytes; a file that cannot be read fails the test.
std::string read_existing(const fs::path& p) {
  EXPECT_TRUE(std::ifstream(p, std::ios::binary)) << "cannot read " << p;
  return read_file(p);
}

// Independent of the build step: a plain search-and-replace over the template.
std::string fill(std::string text) {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"{{PRODUCT_NAME}}", "Larkspur"},
      {"{{SPLASH_SUBTITLE}}", "Preparando el editor\u2026"},
      {"{{PUBLISHER}}", "Tinmouth Works"},
      {"{{SPLASH_FRAMES}}", R"(["load0.png","load1.png","load2.png","load3.png","load4.png"])"},
  };
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

const std::string kAccent =
    "/* Generado por configure \u2014 acento por-herramienta */\n"
    ":root { --vdr-accent: #8FBF3A; }\n";

TEST(Configure, TemplateHoldsTheFourPlaceholdersAndTheMaintainersComment) {
  const std::string tpl = read_existing(kUi / "splash.template.html");
  EXPECT_EQ(count_of(tpl, "{{PRODUCT_NAME}}"), 2u);
  EXPECT_EQ(count_of(tpl, "{{SPLASH_SUBTITLE}}"), 1u);
  EXPECT_EQ(count_of(tpl, "{{PUBLISHER}}"), 1u);
  EXPECT_EQ(count_of(tpl, "{{SPLASH_FRAMES}}"), 1u);
  EXPECT_EQ(count_of(tpl, "{{"), 5u) << "no other placeholder";
  // The comment comes first, its first line of text exactly as maintainers expect.
  ASSERT_EQ(tpl.rfind("<!--\n", 0), 0u);
  EXPECT_EQ(tpl.substr(5, tpl.find('\n', 5) - 5),
            "PLANTILLA DE SPLASH (editar aqui; no index.html \u2014 lo genera configure)");
  EXPECT_LT(tpl.find("-->"), tpl.find("<!DOCTYPE html>"));
}

TEST(Configure, CommittedPageIsTheFilledTemplate) {
  const std::string page = read_existing(kUi / "index.html");
  EXPECT_EQ(page, fill(read_existing(kUi / "splash.template.html")));
  EXPECT_EQ(count_of(page, "{{"), 0u);
  EXPECT_EQ(count_of(page, "Preparando el editor\u2026"), 1u);
  EXPECT_EQ(count_of(page, "Preparando el editor..."), 0u);
}

TEST(Configure, CommittedAccentSheetIsExact) {
  EXPECT_EQ(read_existing(kUi / "accent.css"), kAccent);
}

// Runs the step itself into a scratch folder: its output must equal the
// committed files, and a changed template must flow through unchanged elsewhere.
TEST(Configure, BuildStepWritesThePageAndTheAccentSheet) {
  const larkspur::testing::TempFolder scratch("larkspur-configure");
  const fs::path& tmp = scratch.path();
  fs::create_directories(tmp / "in");
  const std::string tpl =
      read_existing(kUi / "splash.template.html") + "<!-- {{PUBLISHER}} {{PRODUCT_NAME}} {{ x }} \\n ; $ -->\n";
  std::ofstream(tmp / "in" / "splash.template.html", std::ios::binary) << tpl;

  const std::string cmd = "cmake -DUI_DIR='" + (tmp / "in").string() + "' -DOUT_DIR='" + (tmp / "out").string() +
                          "' -P '" + (fs::path(LARKSPUR_SOURCE_DIR) / "tools" / "configure.cmake").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  EXPECT_EQ(read_existing(tmp / "out" / "index.html"), fill(tpl));
  EXPECT_EQ(read_existing(tmp / "out" / "accent.css"), kAccent);
}

}  // namespace
