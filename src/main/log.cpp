#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "main/config.h"

namespace larkspur {

void log_line(std::string_view message) {
  const std::filesystem::path logs = data_dir() / "logs";
  std::error_code ignored;
  std::filesystem::create_directories(logs, ignored);
  const int fd = ::open((logs / "ollama.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // Message and newline in one append write, so lines of different threads never mix.
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace larkspur
