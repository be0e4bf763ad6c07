#pragma once
// The model phase of a start: runtime, model check and pulls, and its end.

#include <cstdint>
#include <string>

#include "main/app_state.h"

namespace larkspur {

void model_bootstrap_thread(App& app, uint16_t port);
bool is_model_present(const std::string& model);
bool pull_model(App& app, const std::string& model);
void write_active_model(const std::string& model);
void finish_ollama_bootstrap(App& app, uint16_t port);

}  // namespace larkspur
