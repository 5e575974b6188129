/*
 * Proves that a connection accepted from ListenOnDevice carries the listener's congestion control
 * and not the system default. The test sets another default in a fresh network namespace, dials
 * the listener over loopback, and reads TCP_CONGESTION from the accepted socket, once for IPv4 and
 * once for IPv6.
 */
#include "kernel/tun/loop_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/netns.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::tun {
namespace {

bool SystemOffers(const std::string& name) {
  // The file holds one line of names separated by spaces, so reading word by word compares whole
  // names.
  std::ifstream in("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::string word;
  while (in >> word)
    if (word == name) return true;
  return false;
}

// Accepts one connection dialled to the listener; the accepted socket's congestion control.
netio::Task<std::string> AcceptedCongestion(std::string address) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto l = ListenOnDevice(ex, IP::From(*netio::ParseIP(address)));
  if (!l) co_return "listen: " + l.error().Message();
  // Dialling before accepting works in one coroutine, because the kernel completes the handshake
  // into the listen backlog.
  auto dialed = co_await netio::DialTCP((*l)->LocalAddr());
  if (!dialed) co_return "dial: " + dialed.error().Message();
  auto a = co_await (*l)->Accept();
  if (!a) co_return "accept: " + a.error().Message();
  // Zero-filled, and 16 bytes is the kernel's limit for such a name with its terminator.
  char name[16] = {};
  socklen_t len = sizeof name;
  auto lease = a->conn->NativeHandle();
  if (::getsockopt(lease.Get(), IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) co_return "getsockopt failed";
  (void)(*dialed)->Close();
  (void)(*l)->Close();
  co_return std::string(name);
}

// The namespace's default is reno, a controller the listener does not ask for first: its
// connections carry the first one the system offers, for both families.
TEST(LoopListener, ConnectionsTakeTheListenersCongestionControlOverTheDefault) {
  if (!SystemOffers(kLoopCongestion[0])) GTEST_SKIP() << "the system offers no " << kLoopCongestion[0];
  for (const char* address : {"127.0.0.1", "::1"}) {
    // The default is changed before the listener exists, so a socket that merely took the default
    // would report reno and fail the comparison. The net.ipv4 setting governs IPv6 TCP sockets as
    // well.
    auto r = zelk::testing::RunInNetns({"ip link set lo up", "sysctl -w net.ipv4.tcp_congestion_control=reno"},
                                       [&](const zelk::testing::Runner&) -> std::string {
                                         const std::string got =
                                             zelk::testing::RunTask([&] { return AcceptedCongestion(address); });
                                         return got == kLoopCongestion[0] ? "" : "accepted connection uses " + got;
                                       },
                                       {});
    if (r.skipped) GTEST_SKIP() << r.error;
    EXPECT_EQ(r.error, "") << address;
  }
}

}  // namespace
}  // namespace zelk::tun
