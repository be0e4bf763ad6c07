/*
 * Test helpers for files: reading a whole regular file, making a FIFO, directory or socket at a
 * path, writing a file with given permissions, filling a log through append_log_line, parsing
 * KEY=VALUE files and reading the launcher's log. Most failures come back as an empty string or
 * false.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "platform/files.h"

namespace larkspur::testing {

std::string read_file(const std::filesystem::path& path) {
  Result<int> fd = open_regular_file(path, O_RDONLY);
  // A file that cannot be opened as a regular file reads as empty, just like an empty file.
  if (!fd) return "";
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(*fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; an error or end of file ends the loop with what
    // was read so far.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(*fd);
  return text;
}

bool make_special_file(const std::filesystem::path& path, SpecialFile kind) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  switch (kind) {
    case SpecialFile::Fifo: return ::mkfifo(path.c_str(), 0666) == 0;
    case SpecialFile::Directory: return std::filesystem::create_directory(path, ec);
    case SpecialFile::Socket: {
      // A socket's path must fit in sun_path (108 bytes); the folders of a
      // test run are deeper than that, so the socket is bound through a
      // descriptor of its folder.
      const int folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0) return false;
      const std::string short_path = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().native();
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      bool bound = false;
      // The check is strictly less than, so the zero byte of the zero-initialised address stays
      // after the path. A longer path leaves bound false.
      if (short_path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, short_path.c_str(), short_path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The socket file stays once the socket is closed; opening it fails.
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
      }
      ::close(folder);
      return bound;
    }
  }
  return false;
}

std::string describe(SpecialFile kind) {
  switch (kind) {
    case SpecialFile::Fifo: return "a FIFO";
    case SpecialFile::Directory: return "a directory";
    case SpecialFile::Socket: return "a socket";
  }
  return "";
}

void write_file(const std::filesystem::path& path, const std::string& content, std::filesystem::perms perms) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // The file is first created with the default mode and only then given perms. create_directories
  // and permissions throw on failure.
  std::filesystem::permissions(path, perms);
}

bool flood_log(const std::filesystem::path& file, uint64_t limit, const std::string& tag, int count) {
  bool all = true;
  for (int i = 0; i < count; ++i) {
    std::string line = tag + " " + std::to_string(i) + " ";
    // Each line is exactly kFloodLineBytes long with its newline. For tag "a" and i 3, "a 3 " is
    // padded with x to one byte short, then ended by '\n'.
    line.resize(kFloodLineBytes - 1, 'x');
    line += '\n';
    // The append comes before && so every line is still appended after one fails.
    all = append_log_line(file, line, limit).ok() && all;
  }
  return all;
}

std::map<std::string, std::string> read_env_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". Lines without '=' are skipped,
    // and a later key overwrites an earlier one.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string launcher_log() {
  const std::filesystem::path logs = data_dir() / "logs";
  // The .1 file's text comes first; a missing file adds nothing.
  return read_file(logs / "ollama.log.1") + read_file(logs / "ollama.log");
}

std::vector<std::string> launcher_log_lines() {
  std::vector<std::string> lines;
  std::istringstream in(launcher_log());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool logged(const std::string& line) { return std::ranges::count(launcher_log_lines(), line) > 0; }

size_t count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // Counts matches that do not overlap: "aa" in "aaa" counts once, since the search resumes past
  // each match.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace larkspur::testing
