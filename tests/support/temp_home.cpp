#include "support/temp_home.h"

#include <stdlib.h>

#include <cstdlib>
#include <system_error>

#include "platform/fatal.h"

namespace larkspur::testing {

TempHome::TempHome() {
  if (const char* home = std::getenv("HOME")) previous_ = home;
  std::string pattern = (std::filesystem::temp_directory_path() / "larkspur-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fatal("cannot create a temporary HOME");
  path_ = pattern;
  ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (previous_) {
    ::setenv("HOME", previous_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace larkspur::testing
