#pragma once
// Where the local model runtime lives, how it is reached, which model to use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"

namespace larkspur {

inline constexpr const char* OLLAMA_API_BASE = "http://127.0.0.1:11434";
inline constexpr const char* OLLAMA_LISTEN_ADDR = "127.0.0.1:11434";
inline constexpr uint16_t OLLAMA_PORT = 11434;

std::filesystem::path ollama_dir();
std::filesystem::path models_dir();
std::filesystem::path runtime_dir();
std::filesystem::path download_dir();

// The model for this machine's memory.
std::string select_model();
// The choice itself, for a tier list and a memory size (nothing: unreadable, counts as 0).
std::string select_model_for(const std::vector<Tier>& tiers, std::optional<uint64_t> memory_bytes);

}  // namespace larkspur
