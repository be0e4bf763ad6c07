#pragma once
// Bounded waits for an event the test can only observe by looking again.

#include <chrono>
#include <functional>

namespace larkspur::testing {

// Looks until `check` holds (true) or the time is up (false).
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit);

}  // namespace larkspur::testing
