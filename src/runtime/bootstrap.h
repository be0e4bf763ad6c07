#pragma once
// The model phase of a start: runtime, model check and pulls, and its end.

#include <cstdint>
#include <string>
#include <vector>

#include "core/app_state.h"

namespace larkspur {

void model_bootstrap_thread(App& app, uint16_t port);
// The thread's work for a given model and extra models (the thread passes the
// chosen model and the configured extras).
void model_bootstrap(App& app, uint16_t port, const std::string& model, const std::vector<std::string>& extra_models);
bool is_model_present(const std::string& model);
bool pull_model(App& app, const std::string& model);
void write_active_model(const std::string& model);
void finish_ollama_bootstrap(App& app, uint16_t port);

}  // namespace larkspur
