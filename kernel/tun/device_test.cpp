/*
 * Checks the length limit on device names from both sides. A name of 18 characters must be refused
 * with an exact message, and one of 15 must give an interface that the kernel knows by that very
 * name. The second case creates a real device, so it runs in a network namespace and skips when
 * /dev/net/tun cannot be used.
 */
#include "kernel/tun/device.h"

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel/common/testing/netns.h"

namespace zelk::tun {
namespace {

TEST(TunDevice, RefusesANameTheKernelWouldCutShort) {
  DeviceOptions o;
  // IFNAMSIZ is 16 and counts the terminating zero, which leaves 15 characters for the name.
  o.Name = "zelk_cloud_0123456";  // 18 characters
  auto d = Device::Open(o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "tun device name zelk_cloud_0123456 is longer than 15 characters");
}

TEST(TunDevice, TakesANameOfFifteenCharacters) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  auto r = zelk::testing::RunInNetns({},
                                     [](const zelk::testing::Runner&) -> std::string {
                                       DeviceOptions o;
                                       o.Name = "zelk_cloud_0123";
                                       auto d = Device::Open(o);
                                       if (!d) return "open: " + d.error().Message();
                                       if ((*d)->Name() != o.Name) return "named " + (*d)->Name();
                                       // Asks the kernel itself, as Name() only repeats what the
                                       // Device object holds.
                                       if (::if_nametoindex(o.Name.c_str()) == 0) return "no such device";
                                       return "";
                                     },
                                     {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::tun
