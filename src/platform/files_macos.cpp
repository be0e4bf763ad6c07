#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace larkspur {

Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  // rename(2) replaces the target in one step.
  if (::rename(temporary.c_str(), target.c_str()) == 0) return {};
  return fail(std::string("rename ") + target.string() + ": " + std::strerror(errno));
}

}  // namespace larkspur
