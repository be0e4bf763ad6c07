// The main of every test program: it refuses to run its cases outside a
// private network namespace, where they would reach the internet or a real
// backend or runtime on the fixed ports. Listing the cases is harmless and
// stays allowed. A run that selects no case fails.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/private_network.h"

namespace {

// Each case gets a network of its own, as under ctest, also when cases run
// one after another in one process (a filter, --gtest_repeat): what a case
// leaves on the network, such as a fixed port the kernel still holds after a
// close (TIME_WAIT), never meets the next one.
class NetworkPerCase : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    if (const auto why = larkspur::testing::enter_new_private_network()) {
      std::fprintf(stderr, "%s.%s: no network of its own (%s)\n", test.test_suite_name(), test.name(), why->c_str());
      std::exit(2);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) {
    if (const auto why = larkspur::testing::outside_private_network()) {
      std::fprintf(stderr, "%s: refused outside a private network namespace (%s); run it as scripts/netns-run.sh %s\n",
                   argv[0], why->c_str(), argv[0]);
      return 2;
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new NetworkPerCase);
  }
  const int status = RUN_ALL_TESTS();
  // A filter that selects nothing is a mistake (a typo, a renamed case), not a pass.
  if (!GTEST_FLAG_GET(list_tests) && ::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "%s: no test matches the filter \"%s\"\n", argv[0], GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  return status;
}
