/*
 * Finds embedded front-end files, unpacks their brotli streams and picks the content type each is
 * served with. lookup returns the still-compressed bytes, which decompress_asset expands into one
 * string.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <utility>

namespace larkspur {

// A linear scan in table order: with duplicate keys the first entry wins, and a missing key gives
// nullopt.
std::optional<std::span<const uint8_t>> AssetTable::lookup(std::string_view key) const {
  for (const AssetEntry& entry : entries)
    if (entry.key == key) return entry.stored;
  return std::nullopt;
}

Result<std::string> decompress_asset(std::span<const uint8_t> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("brotli: out of memory");
  std::string out;
  const uint8_t* next_in = stored.data();
  size_t avail_in = stored.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // With no output buffer given, the decoder holds what it decodes; each pass takes all it holds
  // and loops while it asks for more output room.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = 0;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, nullptr, nullptr);
    size_t size = 0;
    const uint8_t* chunk = BrotliDecoderTakeOutput(state, &size);
    out.append(reinterpret_cast<const char*>(chunk), size);
  }
  // The error text is copied before the state is destroyed.
  std::string error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  BrotliDecoderDestroyInstance(state);
  if (result == BROTLI_DECODER_RESULT_SUCCESS) {
    if (avail_in != 0) return fail("brotli: bytes after the end of the stream");
    return out;
  }
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("brotli: stream cut short");
  return fail("brotli: " + error);
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // A key must be longer than its suffix, so a key of just ".js" falls through to the octet-stream
  // default.
  for (const auto& [suffix, type] : kTypes)
    if (key.size() > suffix.size() && key.ends_with(suffix)) return type;
  return "application/octet-stream";
}

}  // namespace larkspur
