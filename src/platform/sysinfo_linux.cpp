// Machine and process facts on Linux: sysinfo(2) and /proc.

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/sysinfo.h"
#include "platform/sysinfo_os.h"

namespace larkspur {
namespace {

// Reads the whole text as a decimal number. It gives nothing when the text is empty, holds any
// other character (a sign too, for these unsigned types) or overflows the type, so "self" and
// "12a" both give nothing.
template <class Number>
std::optional<Number> as_number(std::string_view text) {
  Number value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> total_memory_bytes() {
  struct sysinfo info{};
  // totalram counts units of mem_unit bytes, and widening it before the product keeps the product
  // from overflowing where those fields are 32 bits.
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::vector<uint32_t> list_pids() {
  std::vector<uint32_t> pids;
  std::error_code ec;
  // When /proc cannot be opened the loop sees no entries and the list is empty; names that are not
  // numbers, such as "self", are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto pid = as_number<uint32_t>(entry.path().filename().native());
    if (pid && *pid != 0) pids.push_back(*pid);
  }
  return pids;
}

// From /proc/<pid>/stat. The command name may hold spaces and parentheses, so
// the fields are counted from the last ')': state is the first, then ppid,
// pgrp, session, and the start time is the twentieth.
std::optional<ProcessEntry> read_process(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A process that is gone has no stat file, and an empty read gives nothing as well.
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buffer, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::vector<std::string_view> fields;
  // Splits on runs of spaces and keeps only the first twenty fields, so fields[19] is the start
  // time.
  while (fields.size() < 20) {
    size_t first = rest.find_first_not_of(' ');
    if (first == std::string_view::npos) break;
    rest.remove_prefix(first);
    size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20) return std::nullopt;
  auto ppid = as_number<uint32_t>(fields[1]);
  auto pgid = as_number<uint32_t>(fields[2]);
  auto sid = as_number<uint32_t>(fields[3]);
  auto start = as_number<uint64_t>(fields[19]);
  if (!ppid || !pgid || !sid || !start) return std::nullopt;
  // State Z (zombie) and state X (dead) both mark the process as ended.
  return ProcessEntry{pid, *ppid, *pgid, *sid, *start, fields[0] == "Z" || fields[0] == "X"};
}

bool environment_holds(uint32_t pid, std::string_view entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string block;
  char chunk[16384];
  // Reads to the end in chunks and retries a read cut short by a signal; any other error stops the
  // loop, and only what was read so far is searched.
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      block.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return holds_entry(block, entry);
}

}  // namespace larkspur
