#pragma once
// File operations that the portable code needs in one platform-specific step.

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace larkspur {

// Puts the file `temporary` in the place of `target` (created when missing):
// a reader opening `target` finds the old file or the new one, whole.
// `temporary` is gone afterwards unless this fails.
Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target);

// The path of the running executable.
Result<std::filesystem::path> own_executable_path();

// Writes all of `bytes` to `fd`, going on after short writes and interruptions.
Status write_all(int fd, std::string_view bytes);

}  // namespace larkspur
