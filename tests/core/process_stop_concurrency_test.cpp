#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/process_stop.h"
#include "platform/sysinfo.h"
#include "support/files.h"
#include "support/sockets.h"
#include "support/standin_backend.h"
#include "support/temp_home.h"

namespace larkspur {
namespace {

using testing::count_of;
using testing::launcher_log;
using testing::spawn_standin;
using testing::TempHome;
using testing::wait_until_accepts;

// The shutdown and the relay task may both reach for the backend: one stop only.
TEST(BackendStopRace, TwoCallersGiveOneStop) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempHome home;
    App app;
    auto spawned = spawn_standin(7860);
    uint32_t pid = spawned.child.pid();
    ASSERT_TRUE(wait_until_accepts(7860));
    app.backend.with([&](std::optional<SidecarChild>& slot) { slot = spawned.child; });
    { ChildEventStream unread = std::move(spawned.events); }

    // Both threads block in arrive_and_wait until the second one arrives, so their calls to
    // kill_backend_state start as close together as the scheduler allows.
    std::latch start(2);
    auto stop = [&] {
      start.arrive_and_wait();
      kill_backend_state(app, 7860);
    };
    std::thread first(stop), second(stop);
    first.join();
    second.join();

    std::string log = launcher_log();
    // A count of 2 on either line would mean both callers signalled or reported the same child.
    EXPECT_EQ(count_of(log, "kill_backend_child: terminando sidecar backend (pid=" + std::to_string(pid) + ")\n"), 1u)
        << log;
    EXPECT_EQ(count_of(log, "kill_backend_child: OK\n"), 1u) << log;
    EXPECT_FALSE(process_present(pid));
    EXPECT_FALSE(app.backend.copy());
    EXPECT_TRUE(app.pending_stops.copy().empty());
  }
}

}  // namespace
}  // namespace larkspur
