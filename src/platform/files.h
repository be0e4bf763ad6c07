#pragma once
// File operations that the portable code needs in one platform-specific step.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace larkspur {

// Puts the file `temporary` in the place of `target` (created when missing):
// a reader opening `target` finds the old file or the new one, whole.
// `temporary` is gone afterwards unless this fails.
Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Writes `text` to the new file `temporary` and puts it in the place of
// `target` as replace_file does. Whatever already lies at `temporary` (a file
// of a writer beside, a FIFO that would hold the open) fails the write
// without being opened or removed; after any other failure `temporary` is gone.
Status replace_file_with_text(const std::filesystem::path& temporary, const std::filesystem::path& target,
                              std::string_view text);

// The path of the running executable.
Result<std::filesystem::path> own_executable_path();

// Opens a file of the launcher's own (open(2) `flags` and `mode`, close-on-exec)
// without ever blocking, and only when it is a regular file: a FIFO put in its
// place would hold open(2) until a peer appears, and a socket, a device or a
// directory is no file of ours either. O_TRUNC applies once the file is known
// to be regular. The descriptor, or why not (the path, then the cause).
Result<int> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions.
Status write_all(int fd, std::string_view bytes);

}  // namespace larkspur
