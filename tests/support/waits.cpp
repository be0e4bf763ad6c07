/*
 * Polls a condition until it holds or a deadline passes.
 */
#include "support/waits.h"

#include <thread>

namespace larkspur::testing {

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The check runs at least once, even with a zero limit, and is retried every 2 ms until the
  // deadline.
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace larkspur::testing
