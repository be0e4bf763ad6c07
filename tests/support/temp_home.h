#pragma once
// A fresh, empty HOME for one test: created in the temporary directory, set
// as $HOME for the fixture's lifetime, then removed and the old value restored.

#include <filesystem>
#include <optional>
#include <string>

namespace larkspur::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

}  // namespace larkspur::testing
