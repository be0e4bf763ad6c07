/*
 * Points HOME at a fresh temporary folder for an object's lifetime, and builds an environment that
 * confines a child's HOME and XDG folders to a given directory.
 */
#include "support/temp_home.h"

#include <stdlib.h>

#include <cstdlib>

namespace larkspur::testing {

TempHome::TempHome() {
  // previous_ stays empty when HOME was unset, so the destructor unsets it again. folder_ is a
  // member and already exists here, so path() names the new folder.
  if (const char* home = std::getenv("HOME")) previous_ = home;
  ::setenv("HOME", path().c_str(), 1);
}

TempHome::~TempHome() {
  if (previous_) {
    ::setenv("HOME", previous_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

EnvVars home_env(const std::filesystem::path& home) {
  const std::filesystem::path runtime = home / ".runtime";
  std::error_code ignored;
  std::filesystem::create_directories(runtime, ignored);
  // owner_all leaves the runtime folder at mode 0700; as with its creation, errors are ignored.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ignored);
  return {{"HOME", home.string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"XDG_DATA_HOME", (home / ".local" / "share").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_RUNTIME_DIR", runtime.string()}};
}

}  // namespace larkspur::testing
