/*
 * Replaces the process clock with a virtual one and checks that its milliseconds and
 * archive::now() both follow sleeps and jumps.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Clock, VirtualClockDrivesTheProcessClock) {
  common::VirtualClock virt(1'700'000'000'999);
  std::vector<int64_t> slept;
  virt.on_sleep = [&](int64_t ms) { slept.push_back(ms); };
  common::set_clock(&virt);

  EXPECT_EQ(common::clock().now_ms(), 1'700'000'000'999);
  EXPECT_EQ(archive::now(), 1'700'000'000);  // whole seconds, rounded down
  common::clock().sleep_ms(1);
  EXPECT_EQ(archive::now(), 1'700'000'001);
  common::clock().sleep_ms(0);
  common::clock().sleep_ms(-5);  // a negative wait never moves time back
  EXPECT_EQ(common::clock().now_ms(), 1'700'000'001'000);
  EXPECT_EQ(slept, (std::vector<int64_t>{1, 0, -5}));

  virt.set_ms(-1500);  // before 1970
  EXPECT_EQ(archive::now(), 0);
  // Adds to the stored -1500, not to the reported 0: 1000 ms is left, which reads as 1.
  virt.advance_ms(2500);
  EXPECT_EQ(archive::now(), 1);

  // virt is a local, so the process has to let go of it here.
  common::set_clock(nullptr);
  EXPECT_GT(archive::now(), 1'700'000'000);
}

}  // namespace
