#include "support/files.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "main/config.h"

namespace larkspur::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& content, std::filesystem::perms perms) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  std::filesystem::permissions(path, perms);
}

std::map<std::string, std::string> read_env_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string launcher_log() { return read_file(data_dir() / "logs" / "ollama.log"); }

std::vector<std::string> launcher_log_lines() {
  std::vector<std::string> lines;
  std::istringstream in(launcher_log());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool logged(const std::string& line) { return std::ranges::count(launcher_log_lines(), line) > 0; }

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace larkspur::testing
