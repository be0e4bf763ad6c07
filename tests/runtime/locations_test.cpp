/*
 * Checks how a model is chosen from memory tiers and where the runtime's files lie. Each tier
 * pairs a memory bound in GiB with a model name. The first tier whose bound lies strictly above
 * the machine's memory wins, and when none does, the last tier is taken.
 */
#include "runtime/locations.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace larkspur {
namespace {

constexpr uint64_t kGiB = 1024ull * 1024ull * 1024ull;

TEST(SelectModel, WalksTheTiersInOrder) {
  // In ascending, the trailing 0 tier can never pass, so it serves only as the fallback once
  // memory reaches 16 GiB.
  const std::vector<Tier> ascending = {{8, "A"}, {16, "B"}, {0, "C"}};
  const std::vector<Tier> descending = {{16, "B"}, {8, "A"}};
  const std::vector<Tier> no_fallback = {{8, "A"}, {16, "B"}};
  // The -4 tier never passes, even at 0 memory, so A at 8 wins for both 4 GiB and 0.
  const std::vector<Tier> negative_first = {{-4, "N"}, {8, "A"}, {0, "Z"}};
  struct Case {
    const char* name;
    std::vector<Tier> tiers;
    std::optional<uint64_t> memory;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"6 GiB takes the first tier", ascending, 6 * kGiB, "A"},
      {"12 GiB takes the second", ascending, 12 * kGiB, "B"},
      {"32 GiB falls to the last", ascending, 32 * kGiB, "C"},
      {"exactly 16 GiB does not pass a 16 tier", ascending, 16 * kGiB, "C"},
      {"just under 16 GiB passes it", ascending, 16 * kGiB - 1, "B"},
      {"12.5 GiB keeps its fraction", {{{12.5, "X"}, {0, "Y"}}}, 12 * kGiB + kGiB / 2, "Y"},
      {"12.4 GiB is below a 12.5 tier", {{{12.5, "X"}, {0, "Y"}}}, 12 * kGiB + kGiB * 4 / 10, "X"},
      {"first tier that passes wins, unsorted", descending, 6 * kGiB, "B"},
      {"nothing passes: last tier", no_fallback, 32 * kGiB, "B"},
      {"unreadable memory counts as 0", ascending, std::nullopt, "A"},
      {"a tier of 0 or less never passes", negative_first, 4 * kGiB, "A"},
      {"zero memory skips non-positive tiers", negative_first, 0, "A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_model_for(c.tiers, c.memory), c.expected) << c.name;
  }
  // With no tiers at all, a fixed model name comes back whatever the memory.
  EXPECT_EQ(select_model_for({}, 8 * kGiB), "llama3.2:3b");
  EXPECT_EQ(select_model_for({}, std::nullopt), "llama3.2:3b");
}

TEST(SelectModel, BuiltInConfigurationAlwaysGivesItsOneTier) {
  ASSERT_EQ(app_config().ollamaTiers.size(), 1u);
  EXPECT_EQ(select_model(), app_config().ollamaTiers[0].model);
  // 1024 GiB passes no tier, so the sole tier is also the last-tier fallback.
  EXPECT_EQ(select_model_for(app_config().ollamaTiers, 1024 * kGiB), app_config().ollamaTiers[0].model);
}

TEST(Locations, LieBelowTheDataDirectoryAndCreateNothing) {
  testing::TempHome home;
  const std::filesystem::path base = home.path() / "Library" / "Application Support" / "Larkspur";
  EXPECT_EQ(ollama_dir(), base / "ollama");
  EXPECT_EQ(models_dir(), base / "ollama" / "models");
  EXPECT_EQ(runtime_dir(), base / "ollama" / "runtime");
  EXPECT_EQ(download_dir(), base / "ollama" / "download");
  // Working out the paths must not create any directory under the temporary home.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  EXPECT_EQ(std::string(OLLAMA_API_BASE) + "/api/tags", "http://127.0.0.1:11434/api/tags");
  EXPECT_EQ(std::string(OLLAMA_LISTEN_ADDR), "127.0.0.1:" + std::to_string(OLLAMA_PORT));
}

}  // namespace
}  // namespace larkspur
