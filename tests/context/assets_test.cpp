/*
 * Checks the embedded asset table and the packer that fills it: every file of ui/ is stored under
 * "/name" as a stream with a 22-bit window that unpacks to the file's bytes, images are stored
 * uncompressed with a fixed header overhead, lookups match keys exactly, damaged streams give
 * errors, and paths map to content types. The packer tests run the built pack_assets tool on
 * generated files in a temporary folder.
 */
#include "context/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "support/files.h"
#include "support/temp_home.h"

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;

// Images are the files expected to be stored uncompressed, so only their stored size is checked
// exactly.
bool is_image(const fs::path& path) { return path.extension() == ".png" || path.extension() == ".ico"; }

// One uncompressed meta-block plus the empty last one: the header holds MLEN-1
// in the fewest nibbles (4 up to 64 KiB, 5 up to 1 MiB, 6 above), so the stream
// is 4 bytes longer for files of at most 64 KiB and 5 bytes longer above.
size_t stored_overhead(size_t file_size) { return file_size <= 65536 ? 4 : 5; }

// The stream header's window size (RFC 7932, 9.1), for the short forms.
int window_bits(std::span<const uint8_t> stored) {
  if (stored.empty()) return -1;
  // A clear low bit is the 16-bit form. With first byte 0x0B the low bit is set and (0x0B >> 1) &
  // 7 = 5, so 17 + 5 = 22, the size the tests expect.
  if ((stored[0] & 1) == 0) return 16;
  int n = (stored[0] >> 1) & 7;
  // A zero in those three bits starts a longer form, which this helper does not read and reports
  // as -1.
  return n != 0 ? 17 + n : -1;
}

std::vector<fs::path> ui_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(LARKSPUR_SOURCE_DIR) / "ui"))
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
  return files;
}

TEST(EmbeddedAssets, EveryFileOfUiIsStoredAsOneStreamThatGivesItBack) {
  AssetTable table = embedded_assets();
  std::set<std::string> keys;
  for (const AssetEntry& entry : table.entries) keys.insert(std::string(entry.key));
  std::set<std::string> expected;
  for (const fs::path& file : ui_files()) expected.insert("/" + file.filename().string());
  // Set equality catches both files missing from the table and stale entries for removed files.
  ASSERT_EQ(keys, expected) << "the table must hold exactly the files of ui/ (rebuild after ui/ changed)";

  for (const fs::path& file : ui_files()) {
    SCOPED_TRACE(file.filename().string());
    std::string original = read_file(file);
    auto stored = table.lookup("/" + file.filename().string());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(window_bits(*stored), 22);
    auto unpacked = decompress_asset(*stored);
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    EXPECT_TRUE(unpacked.value() == original) << "decompressed bytes differ from the file";
    if (is_image(file)) {
      // For example, a 590883-byte image is above 65536, so its stream must be 590888 bytes.
      EXPECT_EQ(stored->size(), original.size() + stored_overhead(original.size()));
    }
  }
}

TEST(EmbeddedAssets, LookupIsExactAndCaseSensitive) {
  AssetTable table = embedded_assets();
  // The test needs a known present key; without index.html it cannot tell a lookup that misses
  // everything from a correct one.
  if (table.lookup("/index.html") == std::nullopt) GTEST_SKIP() << "ui/index.html was not in ui/ at build time";
  // Case changes, a missing slash, trailing space, a shorter suffix, empty or bare keys and
  // unnormalised paths must all miss.
  for (const char* miss : {"/Index.html", "/INDEX.HTML", "index.html", "/index.html ", "/index.htm", "", "/",
                           "//index.html", "/./index.html"})
    EXPECT_EQ(table.lookup(miss), std::nullopt) << miss;
  // 4096 bytes is 32 × 32 × 4 RGBA, present only when ui/ had a favicon at build time.
  EXPECT_EQ(embedded_window_icon_rgba().size(),
            fs::exists(fs::path(LARKSPUR_SOURCE_DIR) / "ui" / "favicon.ico") ? 4096u : 0u);
}

// The packer itself, over files of the sizes where the header's length field
// changes width, including the largest artwork sizes.
TEST(AssetPacker, StoredStreamsRoundTripWithTheExpectedLength) {
  // A folder of the case's own, removed however the case ends: a name made
  // from the pid repeats in every private namespace and may be another user's.
  TempHome folder;
  const fs::path& dir = folder.path();
  // A fixed seed gives the same random image bytes on every run.
  std::mt19937 rng(7);
  struct Case {
    std::string name;
    size_t size;
  };
  // Sizes sit on both sides of 65536 and 1 MiB, where the stored header's length field widens; an
  // empty text file is included too.
  const Case cases[] = {
      {"tiny.png", 1},           {"edge16.png", 65536},        {"over16.png", 65537},
      {"frame.png", 590883},     {"edge20.png", size_t{1} << 20}, {"over20.png", (size_t{1} << 20) + 1},
      {"big.ico", 3u << 20},     {"page.html", 6500},          {"empty.css", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, '\0');
    if (is_image(c.name)) {
      for (char& ch : data) ch = static_cast<char>(rng());
    } else {
      // The 29-character line repeated makes text data that compresses well, unlike the random
      // image bytes.
      for (size_t i = 0; i < data.size(); ++i) data[i] = "<p>Larkspur loading page</p>\n"[i % 29];
    }
    std::ofstream(dir / c.name, std::ios::binary) << data;
    std::string cmd = std::string(LARKSPUR_BINARY_DIR) + "/tools/pack_assets --stream " + (dir / c.name).string() +
                      " " + (dir / (c.name + ".br")).string();
    // A nonzero status means the tool failed or was not built, and the case stops.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string stored_text = read_file(dir / (c.name + ".br"));
    std::span<const uint8_t> stored(reinterpret_cast<const uint8_t*>(stored_text.data()), stored_text.size());
    EXPECT_EQ(window_bits(stored), 22);
    auto unpacked = decompress_asset(stored);
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    EXPECT_TRUE(unpacked.value() == data);
    if (is_image(c.name)) {
      EXPECT_EQ(stored.size(), c.size + stored_overhead(c.size));
    } else if (c.size > 0) {
      // 6500 bytes of repeated text must pack to under 650; the empty file is exempt from this
      // check.
      EXPECT_LT(stored.size(), c.size / 10);
    }
  }
}

TEST(AssetDecompression, BadStreamsGiveAnErrorNotACrash) {
  AssetTable table = embedded_assets();
  // The first stored entry serves as a known-good stream to damage.
  if (table.entries.empty() || table.entries[0].stored.empty()) GTEST_SKIP() << "ui/ was empty at build time";
  std::vector<uint8_t> good(table.entries[0].stored.begin(), table.entries[0].stored.end());
  auto whole = decompress_asset(good);
  ASSERT_TRUE(whole.ok()) << whole.error();

  // Half a stream, a valid stream followed by one extra byte, 300 bytes of 0xff and no bytes at
  // all must each give a non-empty error.
  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<uint8_t> garbage(300, 0xff);
  for (const auto& [name, bytes] : {std::pair<const char*, std::vector<uint8_t>>{"cut", cut},
                                    {"trailing", trailing},
                                    {"garbage", garbage},
                                    {"empty", {}}}) {
    auto result = decompress_asset(bytes);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_FALSE(result.error().empty()) << name;
  }
}

TEST(AssetContentTypes, PagesStylesAndImagesGetUsableTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/splash.template.html", "text/html; charset=utf-8"},
      {"/vdr-theme.css", "text/css; charset=utf-8"},
      {"/favicon.ico", "image/x-icon"},
      {"/load0.png", "image/png"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/data.bin", "application/octet-stream"},
      {"/README", "application/octet-stream"},
  };
  // Text types carry a UTF-8 charset, unknown extensions and names with no extension fall back to
  // application/octet-stream, and only the last extension counts, as for "splash.template.html".
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

}  // namespace
}  // namespace larkspur
