#pragma once
// Downloading, checking and unpacking a portable runtime.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "platform/process.h"

namespace larkspur {

struct DownloadCandidate {
  std::string url;
  std::string file_name;
};

// The release archive for this system, from the runtime project's release site.
std::vector<DownloadCandidate> built_in_candidates();

void install_portable_ollama(App& app);
void install_portable_ollama(App& app, const std::vector<DownloadCandidate>& candidates);
Status download_archive(App& app, const std::string& url, const std::filesystem::path& archive);
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);
Status run_extractor(const SpawnOptions& command);
std::string shell_single_quote(std::string_view text);

// A Content-Length value: an unsigned 64-bit decimal, a leading "+" allowed;
// 0 (no size) for anything else.
uint64_t parse_content_length(std::string_view text);

// min(done, total) * 100 / total, for a total above 0.
int32_t percent_of(uint64_t done, uint64_t total);

}  // namespace larkspur
