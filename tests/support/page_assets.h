#pragma once
// Pages for a real shell under test, stored as the build stores the embedded
// front-end files (brotli), so the shell serves them as its own local pages.

#include <map>
#include <string>
#include <vector>

#include "context/assets.h"

namespace larkspur::testing {

class PageAssets {
 public:
  // Path ("/index.html") to page text.
  explicit PageAssets(const std::map<std::string, std::string>& pages);
  PageAssets(const PageAssets&) = delete;
  PageAssets& operator=(const PageAssets&) = delete;

  // Valid while this object lives.
  AssetTable table() const { return AssetTable{entries_}; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::string> stored_;
  std::vector<AssetEntry> entries_;
};

}  // namespace larkspur::testing
