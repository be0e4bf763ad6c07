#pragma once
// The built-in configuration, the data directory and the log.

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

// Appends the message and a newline to logs/ollama.log below the data
// directory, in one write; every error is ignored.
void log_line(std::string_view message);

}  // namespace larkspur
