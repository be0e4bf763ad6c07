#pragma once
// Files the tests write and read, and the launcher's log.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace larkspur::testing {

// The whole file; "" when it cannot be read or is no regular file (reading a
// FIFO would wait for a writer).
std::string read_file(const std::filesystem::path& path);

// What may stand in the place of a file of the launcher's.
enum class SpecialFile { Fifo, Directory, Socket };
// Puts one at `path`, creating its folder; whether it could.
bool make_special_file(const std::filesystem::path& path, SpecialFile kind);
std::string describe(SpecialFile kind);

// One writer's flood of a log: `count` lines of kFloodLineBytes (the newline
// included), "<tag> <index> xxx…", appended one by one to `file` with the
// launcher's rotation at `limit`; whether every append succeeded.
inline constexpr size_t kFloodLineBytes = 100;
bool flood_log(const std::filesystem::path& file, uint64_t limit, const std::string& tag, int count);

// Writes the whole file (creating its folder) and gives it these permissions.
void write_file(const std::filesystem::path& path, const std::string& content,
                std::filesystem::perms perms = std::filesystem::perms::owner_all);

// "KEY=value" lines of a file as a map.
std::map<std::string, std::string> read_env_file(const std::filesystem::path& path);

// The launcher's log ("logs/ollama.log" below the data directory of the
// current HOME, after "logs/ollama.log.1" when it has been rotated), "" when
// absent; and the same as lines.
std::string launcher_log();
std::vector<std::string> launcher_log_lines();

// Whether the launcher's log holds this whole line.
bool logged(const std::string& line);

// How many of the lines start with `prefix`.
size_t count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix);

// How many times `needle` occurs in `text`.
size_t count_of(const std::string& text, const std::string& needle);

}  // namespace larkspur::testing
