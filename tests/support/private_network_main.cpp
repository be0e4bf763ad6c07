// The main of every test program that uses the fixed ports, the network or
// child processes: it refuses to run its cases outside a private network
// namespace, where they would reach the internet or a real backend or runtime.
// Listing the cases is harmless and stays allowed.

#include <gtest/gtest.h>

#include <cstdio>

#include "support/private_network.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) {
    if (const auto why = larkspur::testing::outside_private_network()) {
      std::fprintf(stderr, "%s: refused outside a private network namespace (%s); run it as scripts/netns-run.sh %s\n",
                   argv[0], why->c_str(), argv[0]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
