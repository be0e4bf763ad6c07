#pragma once
// A fresh, empty HOME for one test: a folder of its own, set as $HOME for the
// fixture's lifetime, then removed and the old value restored.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/temp_folder.h"

namespace larkspur::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TempFolder folder_{"larkspur-home"};
  std::optional<std::string> previous_;
};

// HOME and the XDG folders below `home`, for a child whose files must all stay
// there whatever the test's own environment says (the runtime folder is made).
EnvVars home_env(const std::filesystem::path& home);

}  // namespace larkspur::testing
