#pragma once
// The embedded front-end files: each file of ui/ stored as one brotli stream,
// keyed by "/" and its name (case counts).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace larkspur {

struct AssetEntry {
  std::string_view key;
  std::span<const uint8_t> stored;
};

struct AssetTable {
  std::span<const AssetEntry> entries;

  std::optional<std::span<const uint8_t>> lookup(std::string_view key) const;
};

// The table compiled into this executable.
AssetTable embedded_assets();

// The favicon's 32x32 image, decoded at build time: 4096 bytes of RGBA, rows
// top to bottom; empty when the build had no favicon.ico.
std::span<const uint8_t> embedded_window_icon_rgba();

// Unpacks one stored stream whole.
Result<std::string> decompress_asset(std::span<const uint8_t> stored);

// The content type the shell serves a key with.
std::string_view content_type_for(std::string_view key);

}  // namespace larkspur
