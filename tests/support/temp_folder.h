#pragma once
// A folder of one test's own: made with mkdtemp in the temporary directory
// (never from a pid, which repeats across the cases' process namespaces) and
// removed with all it holds when the object goes, whatever the test's outcome.

#include <filesystem>
#include <string>

namespace larkspur::testing {

class TempFolder {
 public:
  // The folder's name starts with `prefix`.
  explicit TempFolder(const std::string& prefix = "larkspur-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace larkspur::testing
