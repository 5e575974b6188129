// The loopback detector in the real core: a tunnel that sends DIRECT back into the core's own
// mixed port is refused, and local clients that merely share a source port with one of
// DIRECT's open connections are served.
#include <poll.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "tests/core/core_session.h"
#include "tests/core/socks_tunnels.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackDetector, ATunnelBackIntoTheMixedPortIsRefused) {
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(MixedPortConfig(mixed, "rules:\n  - MATCH,DIRECT\n"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);

  // A tunnel whose target is the mixed port itself: DIRECT's own connection arrives there as
  // a new client. Asked through it to go on (here to the mixed port again, as a proxy that
  // points at the core would for ever), the core must refuse: the SOCKS reply comes before
  // the dial, so the refusal shows as the tunnel closing.
  const int fd = SocksTunnel(mixed, mixed);
  ASSERT_GE(fd, 0);
  (void)SocksConnect(fd, mixed);
  char byte;
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the tunnel stayed open";
  EXPECT_LE(::read(fd, &byte, 1), 0) << "DIRECT's own connection was relayed again";
  ::close(fd);

  // Closing the outer tunnel ends its DIRECT connection too.
  size_t open = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    open = s.Result("getConnections")["connections"].size();
    if (open == 0) break;
  }
  EXPECT_EQ(open, 0u) << "the loop left connections open";
}

// Linux gives connect() sockets one ephemeral port for different destinations, so while DIRECT
// holds thousands of loopback connections, new local clients often start from one of their
// ports. They are other clients and must be served.
TEST(LoopbackDetector, ThousandsOfUnrelatedLocalClientsAreServed) {
  constexpr int kHeld = 3000;
  constexpr int kNew = 3000;
  if (!RaiseDescriptorLimit(2 * (kHeld + kNew) + 200)) GTEST_SKIP() << "the descriptor limit is too low";

  HoldingOrigin origin;
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(MixedPortConfig(mixed, "rules:\n  - MATCH,DIRECT\n"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);

  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    int fd = SocksTunnel(mixed, origin.port());
    ASSERT_GE(fd, 0) << "held tunnel " << i << " was refused";
    held.push_back(fd);
  }
  // The SOCKS reply comes before the dial, so a refused client shows as a connection that
  // never reaches the origin.
  std::vector<int> fresh;
  for (int i = 0; i < kNew; ++i) {
    int fd = SocksTunnel(mixed, origin.port());
    ASSERT_GE(fd, 0) << "new client " << i << " got no SOCKS reply";
    fresh.push_back(fd);
  }
  for (auto until = std::chrono::steady_clock::now() + 60s;
       origin.Accepted() < kHeld + kNew && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  for (int fd : held) ::close(fd);
  for (int fd : fresh) ::close(fd);
  EXPECT_EQ(origin.Accepted() - kHeld, kNew)
      << "new clients that reached the origin while " << kHeld << " tunnels were open";
}

}  // namespace
}  // namespace zelk::testing
