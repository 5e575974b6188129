// The TUN slot of the listener manager, in a network namespace of its own.
#include <net/if.h>

#include <gtest/gtest.h>

#include "kernel/common/testing/netns.h"
#include "kernel/listener/config/tun.h"
#include "kernel/listener/listener.h"
#include "kernel/listener/testing/fake_tunnel.h"

namespace zelk::listener {
namespace {

config::Tun Enabled() {
  config::Tun t;
  t.Enable = true;
  t.Device = "zelk_slot";
  t.Stack = api::TUNStack::System;
  t.Inet4Address = {{*netio::ParseIP("198.19.0.1"), 30}};
  return t;
}

// The body runs inside the namespace and reports by string: a message names the first step that
// failed, an empty one means all passed. Steps build on each other, since each apply is judged
// against the state the previous one left.
TEST(TunSlot, EqualRecordsKeepTheListenerAndFailuresReportTunOff) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  auto r = zelk::testing::RunInNetns({"ip link set lo up"},
                                     [](const zelk::testing::Runner&) -> std::string {
                                       testing::Loop loop;
                                       SetExecutor(loop.Executor());
                                       auto tunnel = std::make_shared<testing::FakeTunnel>(loop.Executor());
                                       Cleanup();  // nothing runs: nothing happens
                                       ReCreateTun(Enabled(), tunnel);
                                       // The index serves as the device's identity: a device that
                                       // is removed and made again under the same name gets a new
                                       // one, which the comparison below detects. Zero means no
                                       // such device.
                                       const unsigned index = ::if_nametoindex("zelk_slot");
                                       if (index == 0) return "no device after the first apply";
                                       if (!GetTunConf().Enable) return "record reports off";
                                       // The same record, and one that differs only in ignored lists: the device stays.
                                       ReCreateTun(Enabled(), tunnel);
                                       auto ignored = Enabled();
                                       ignored.ExcludeDstPort = {443};
                                       ReCreateTun(ignored, tunnel);
                                       if (::if_nametoindex("zelk_slot") != index) return "device was re-created";
                                       // A changed record replaces it; one that cannot start reports TUN off.
                                       auto bad = Enabled();
                                       // The host part is a name, not an IP address, which makes
                                       // the start fail after the record has already been seen as
                                       // changed.
                                       bad.DNSHijack = {"name:53"};
                                       ReCreateTun(bad, tunnel);
                                       // The old device must be gone even though its replacement
                                       // never started.
                                       if (::if_nametoindex("zelk_slot") != 0) return "old device left after a change";
                                       if (GetTunConf().Enable) return "failed start still reports on";
                                       // Equal to the record that ran before the failure. It must
                                       // start again, so the slot may not treat it as unchanged
                                       // when nothing is running.
                                       ReCreateTun(Enabled(), tunnel);
                                       if (::if_nametoindex("zelk_slot") == 0) return "no retry after a failed start";
                                       Cleanup();
                                       if (::if_nametoindex("zelk_slot") != 0) return "Cleanup left the device";
                                       return "";
                                     },
                                     {});
  // An environment that cannot provide the namespace skips the case instead of failing it.
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::listener
