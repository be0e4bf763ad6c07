#pragma once
// The built-in configuration, the data directory and the log.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace larkspur {

struct Tier {
  double maxRamGb = 0;
  std::string model;
};

struct AppConfig {
  std::string productName;
  std::string dataDirName;
  std::vector<Tier> ollamaTiers;
  std::vector<std::string> extraModels;
};

// The JSON text compiled into the launcher.
extern const std::string_view kBuiltInConfig;

// Strict reader: the error names the kind, the key or form, and line:column.
Result<AppConfig> load_app_config(std::string_view text);

// load_app_config with an unreadable text fatal ("appconfig.json invalido: ...").
AppConfig app_config_or_fatal(std::string_view text);

// The built-in record, read on first use; an unreadable text is fatal
// ("appconfig.json invalido: ...").
const AppConfig& app_config();

// $HOME/Library/Application Support/<dataDirName> ("." for an unset HOME).
std::filesystem::path data_dir();

// Past this size the log starts over (see append_log_line).
inline constexpr uint64_t kLogRotateBytes = 10 * 1024 * 1024;

// Appends the message and a newline to logs/ollama.log below the data
// directory, in one write, rotating it at kLogRotateBytes. Nothing is
// reported to the caller; the first failure of the process is told once on
// standard error, since the log cannot carry it.
void log_line(std::string_view message);

// Appends `line` (its newline included) to the regular file `file` in one
// write. When the file holds something and the line would take it past
// `limit`, the file is first renamed to "<file>.1" (replacing the one kept
// before) and the line starts a new one. Writers of any thread or process
// that see the limit together rotate once: the rename is made under an
// exclusive lock on the full file, and only while the path still names it.
// A rotation that fails leaves the line in the full file and is the error.
Status append_log_line(const std::filesystem::path& file, std::string_view line, uint64_t limit);

}  // namespace larkspur
