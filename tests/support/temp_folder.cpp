/*
 * Creates a uniquely named folder under the system temporary directory and deletes it with its
 * contents on destruction.
 */
#include "support/temp_folder.h"

#include <stdlib.h>

#include <system_error>

#include "platform/fatal.h"

namespace larkspur::testing {

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) fatal("cannot create a temporary folder", pattern);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Errors are ignored so that the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace larkspur::testing
