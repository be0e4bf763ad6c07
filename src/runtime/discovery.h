#pragma once
// Making a local runtime server answer: one that runs, a portable copy, one on
// PATH, or a downloaded one; and starting the server the launcher owns.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "platform/result.h"

namespace larkspur {

// Bound on a short request to the runtime's API (model list, health): a server
// that accepts and never answers must not hold the bootstrap thread.
inline constexpr std::chrono::milliseconds kOllamaRequestLimit{5000};

void ensure_ollama(App& app);
bool start_ollama(App& app, const std::optional<std::filesystem::path>& executable);
bool ollama_api_up();
std::optional<std::filesystem::path> find_ollama_in(const std::filesystem::path& dir);
std::optional<std::filesystem::path> find_ollama_recursive(const std::filesystem::path& dir, int depth);
bool is_ollama_file(const std::filesystem::path& path);
void make_executable(const std::filesystem::path& path);
// Readies an executable found under `folder`: refused and left untouched when
// its real location (links resolved) lies outside the folder, so that a link
// cannot lend the launcher a program from elsewhere; made executable otherwise.
Status prepare_found_executable(const std::filesystem::path& executable, const std::filesystem::path& folder);
bool probe_version(const std::string& program);
std::string prepend_path(const std::filesystem::path& dir, const std::optional<std::string>& search_path);

}  // namespace larkspur
