#include "runtime/locations.h"

#include "platform/sysinfo.h"

namespace larkspur {

std::filesystem::path ollama_dir() { return data_dir() / "ollama"; }
std::filesystem::path models_dir() { return ollama_dir() / "models"; }
std::filesystem::path runtime_dir() { return ollama_dir() / "runtime"; }
std::filesystem::path download_dir() { return ollama_dir() / "download"; }

std::string select_model_for(const std::vector<Tier>& tiers, std::optional<uint64_t> memory_bytes) {
  if (tiers.empty()) return "llama3.2:3b";
  const double gib = static_cast<double>(memory_bytes.value_or(0)) / 1024.0 / 1024.0 / 1024.0;
  // The first tier that covers this machine wins; a tier of 0 or less only
  // serves as the last resort.
  for (const Tier& tier : tiers) {
    if (tier.maxRamGb > 0 && tier.maxRamGb > gib) return tier.model;
  }
  return tiers.back().model;
}

std::string select_model() { return select_model_for(app_config().ollamaTiers, total_memory_bytes()); }

}  // namespace larkspur
