/*
 * Runs control steps and real dials on live sockets, then reads the device and mark back from the
 * kernel with BoundDevice and Mark. Tests that set a mark first ask CanMark, since that needs a
 * privilege the test process may lack. Interface names that do not exist make binding fail on
 * purpose, so the error text shows which name was chosen without a connection being made. Tests
 * that change process-wide settings put them back before they check the outcome.
 */
#include "kernel/component/dialer/control.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/component/dialer/test_support.h"

namespace zelk::dialer {
namespace {

std::string BoundDevice(int fd) {
  // The kernel wants room for IFNAMSIZ bytes. An unbound socket gives "", so a failed call returns
  // "?" to stay distinct from it.
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

int Mark(int fd) {
  int mark = -1;
  socklen_t len = sizeof mark;
  ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
  return mark;
}

struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ~Socket() { ::close(fd); }
};

// Tries the option on a throwaway socket, so the answer is the kernel's own and no tested socket
// gets a mark.
bool CanMark() {
  Socket s;
  const int mark = 1;
  return ::setsockopt(s.fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

TEST(ControlTest, BindingSkipsAddressesThatAreNoGlobalUnicast) {
  struct Case {
    std::string address;
    bool binds;
  } cases[] = {
      {"10.0.0.1:443", true},
      {"192.0.2.9:53", true},
      {"[2001:db8::1]:443", true},
      {":0", true},
      {"", true},
      {"127.0.0.1:443", false},
      {"[fe80::1]:443", false},
      {"169.254.3.4:80", false},
      {"0.0.0.0:0", false},
      {"[::]:0", false},
      {"255.255.255.255:67", false},
      {"224.0.0.251:5353", false},
      {"[::ffff:127.0.0.1]:1", false},
  };
  for (const auto& c : cases) {
    // A new socket per case, as a device bound by one case would still show in the next. A skipped
    // step also returns success, so the device is what tells the two apart.
    Socket s;
    ASSERT_TRUE(bindControl("lo")(Context(), "tcp", c.address, s.fd)) << c.address;
    EXPECT_EQ(BoundDevice(s.fd), c.binds ? "lo" : "") << c.address;
  }
}

TEST(ControlTest, ChainRunsBindingBeforeTheMarkAndStopsAtAFailure) {
  if (!CanMark()) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN";
  SocketDialer ok;
  addControlToDialer(ok, bindControl("lo"));
  addControlToDialer(ok, bindMarkToControl(0x1234));
  Socket a;
  // The address has to be global unicast, or both steps would skip and leave the socket untouched.
  ASSERT_TRUE(ok.Control(Context(), "tcp", "10.0.0.1:443", a.fd));
  EXPECT_EQ(BoundDevice(a.fd), "lo");
  EXPECT_EQ(Mark(a.fd), 0x1234);

  SocketDialer failing;
  addControlToDialer(failing, bindControl("nonexistent0"));
  addControlToDialer(failing, bindMarkToControl(0x1234));
  Socket b;
  auto r = failing.Control(Context(), "tcp", "10.0.0.1:443", b.fd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("SO_BINDTODEVICE"), std::string::npos);
  // A mark of 0 is the untouched default: the second step did not run after the binding failed.
  EXPECT_EQ(Mark(b.fd), 0);
}

// A local address that is global unicast (so that binding and mark apply to a dial to it)
// and the interface that holds it: (interface, address).
std::optional<std::pair<std::string, std::string>> LocalGlobalIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> out;
  for (ifaddrs* i = list; i != nullptr && !out; i = i->ifa_next) {
    // Interfaces without an address are listed with a null ifa_addr.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // address_v4 takes the number in host order, while the sockaddr holds it in network order.
    boost::asio::ip::address_v4 ip(ntohl(sa->sin_addr.s_addr));
    if (IsGlobalUnicast(ip)) out = std::pair(std::string(i->ifa_name), ip.to_string());
  }
  ::freeifaddrs(list);
  return out;
}

TEST(ControlTest, DialBindsToTheInterfaceAndSetsTheMark) {
  auto local = LocalGlobalIPv4();
  if (!local) GTEST_SKIP() << "no global unicast IPv4 address on this machine";
  const bool mark = CanMark();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A zeroed sockaddr means any local address and port 0, so the kernel picks the port that
  // getsockname reads back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string target = local->second + ":" + std::to_string(ntohs(sa.sin_port));

  struct Seen {
    std::string device;
    int mark = -1;
    std::string error;
  };
  auto seen = zelk::testing::RunTask([&]() -> netio::Task<Seen> {
    std::vector<Option> opts{WithInterface(local->first)};
    // Added just when permitted, because a failing mark step would fail the whole dial.
    if (mark) opts.push_back(WithRoutingMark(77));
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(3));
    auto conn = co_await DialContext(ctx, "tcp", target, opts);
    Seen s;
    if (!conn) {
      s.error = conn.error().Message();
      co_return s;
    }
    auto lease = (*conn)->NativeHandle();
    s.device = BoundDevice(lease.Get());
    s.mark = Mark(lease.Get());
    (void)(*conn)->Close();
    co_return s;
  });
  ::close(fd);
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.device, local->first);
  if (mark) EXPECT_EQ(seen.mark, 77);
}

TEST(ControlTest, GlobalMarkAndInterfaceApplyWhenTheRecordHasNone) {
  if (!CanMark()) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN";
  GlobalRoutingMark.store(99);
  GlobalInterfaceName.Store("lo");
  auto step = ICMPControl(boost::asio::ip::make_address("10.0.0.1"));
  Socket s;
  auto r = step(Context(), "ip4:icmp", "10.0.0.1:0", s.fd);
  // Restored before the assertion, which returns from the test when it fails, so later tests do
  // not inherit the settings.
  GlobalRoutingMark.store(0);
  GlobalInterfaceName.Store("");
  ASSERT_TRUE(r);
  EXPECT_EQ(BoundDevice(s.fd), "lo");
  EXPECT_EQ(Mark(s.fd), 99);
}

// Records what it is asked and names an interface that does not exist, so that the dial ends in
// the binding step.
class RecordingFinder final : public InterfaceFinder {
 public:
  std::string FindInterfaceName(const netio::IPAddr& address) override {
    asked.push_back(address.to_string());
    return "nonexistent0";
  }
  std::vector<std::string> asked;
};

TEST(ControlTest, TheInstalledFinderPicksTheInterfaceWhenNoneIsConfigured) {
  auto finder = std::make_shared<RecordingFinder>();
  ASSERT_TRUE(GlobalInterfaceFinder.CompareAndSwap(nullptr, finder));
  auto dial = [](std::vector<Option> opts) {
    return zelk::testing::RunTask([&]() -> netio::Task<std::string> {
      auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(2));
      // The mapped address has to reach the finder unmapped, as 192.0.2.77.
      auto conn = co_await DialContext(ctx, "tcp", "[::ffff:192.0.2.77]:80", opts);
      if (conn) (void)(*conn)->Close();
      co_return conn ? "connected" : conn.error().Message();
    });
  };
  const std::string found = dial({});
  const std::string configured = dial({WithInterface("nonexistent1")});
  EXPECT_TRUE(GlobalInterfaceFinder.CompareAndSwap(finder, nullptr));
  EXPECT_NE(found.find("SO_BINDTODEVICE nonexistent0"), std::string::npos) << found;
  EXPECT_NE(configured.find("SO_BINDTODEVICE nonexistent1"), std::string::npos) << configured;
  // One entry: the second dial had its own interface and did not ask the finder.
  EXPECT_EQ(finder->asked, std::vector<std::string>{"192.0.2.77"});
}

}  // namespace
}  // namespace zelk::dialer
