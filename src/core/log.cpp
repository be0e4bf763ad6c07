#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/config.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace larkspur {

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Renames the full file open at `fd` to "<file>.1", unless another writer
// already did: the lock makes those who passed the limit together take turns,
// and whoever comes after the first finds the path naming a new file.
Status rotate(const std::filesystem::path& file, int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(path_text(file) + ": flock: " + errno_text(errno));
  }
  struct stat ours {}, named {};
  if (::fstat(fd, &ours) != 0 || ::stat(file.c_str(), &named) != 0 || !same_file(ours, named)) return {};
  std::filesystem::path kept = file;
  kept += ".1";
  if (::rename(file.c_str(), kept.c_str()) != 0) return fail(path_text(kept) + ": " + errno_text(errno));
  return {};
}

// The log's only way to say that it fails.
void tell_once_on_stderr(const std::string& why) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  (void)write_all(STDERR_FILENO, "log_line: no se puede escribir el log (" + why + "); sus lineas se pierden\n");
}

}  // namespace

Status append_log_line(const std::filesystem::path& file, std::string_view line, uint64_t limit) {
  Result<int> fd = open_regular_file(file, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return fail(fd.error());
  struct stat info {};
  Status rotated;
  if (::fstat(*fd, &info) == 0 && info.st_size > 0 && static_cast<uint64_t>(info.st_size) + line.size() > limit) {
    rotated = rotate(file, *fd);
    if (rotated) {
      ::close(*fd);  // also releases the lock
      fd = open_regular_file(file, O_WRONLY | O_APPEND | O_CREAT);
      if (!fd) return fail(fd.error());
    }
  }
  Status written = write_all(*fd, line);
  ::close(*fd);
  if (!written) return fail(path_text(file) + ": " + written.error());
  return rotated;
}

void log_line(std::string_view message) {
  const std::filesystem::path logs = data_dir() / "logs";
  std::error_code ignored;
  std::filesystem::create_directories(logs, ignored);
  // Message and newline in one append write, so lines of different threads never mix.
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line += '\n';
  if (Status appended = append_log_line(logs / "ollama.log", line, kLogRotateBytes); !appended) {
    tell_once_on_stderr(appended.error());
  }
}

}  // namespace larkspur
