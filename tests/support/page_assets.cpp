/*
 * Brotli-compresses each page once and builds the asset entries that the shell's table reads, each
 * of them pointing into strings this object owns.
 */
#include "support/page_assets.h"

#include <brotli/encode.h>

namespace larkspur::testing {
namespace {

std::string brotli(const std::string& text) {
  // The buffer is sized to the encoder's worst case; size goes in as capacity and comes back as
  // the bytes written, at quality 11 with a 22-bit window.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

}  // namespace

PageAssets::PageAssets(const std::map<std::string, std::string>& pages) {
  // Reserved first: the entries point into these strings.
  keys_.reserve(pages.size());
  stored_.reserve(pages.size());
  for (const auto& [path, text] : pages) {
    keys_.push_back(path);
    stored_.push_back(brotli(text));
    entries_.push_back({keys_.back(), {reinterpret_cast<const uint8_t*>(stored_.back().data()), stored_.back().size()}});
  }
}

}  // namespace larkspur::testing
