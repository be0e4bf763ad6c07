#pragma once
// Downloading, checking and unpacking a portable runtime.

#include <filesystem>
#include <string>

#include "main/app_state.h"
#include "platform/process.h"

namespace larkspur {

struct DownloadCandidate {
  std::string url;
  std::string file_name;
};

void install_portable_ollama(App& app);
Status download_archive(App& app, const std::string& url, const std::filesystem::path& archive);
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);
Status run_extractor(const SpawnOptions& command);
std::string shell_single_quote(std::string_view text);

}  // namespace larkspur
