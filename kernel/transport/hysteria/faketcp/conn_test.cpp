// The client's segments as a second raw socket on the loopback of a namespace of our own sees
// them, towards a plain kernel TCP listener: numbered from the handshake's SYN-ACK, pushed
// and acknowledged, checksummed; the DSCP setting on the socket; the firewall rule held
// while the connection lives, and one that was there before left alone.
#include "kernel/transport/hysteria/faketcp/conn.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <vector>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/netns.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/transport/hysteria/faketcp/drop_rule.h"
#include "kernel/transport/hysteria/faketcp/segment.h"

namespace zelk::hysteria::faketcp {
namespace {

namespace asio = boost::asio;

struct Seen {
  Segment s;
  std::vector<uint8_t> bytes;  // the whole segment
};

// What the capture socket holds within the limit, as segments of IPv4 packets on loopback.
std::vector<Seen> Drain(int fd, int limit_ms) {
  std::vector<Seen> out;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return out;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return out;
    auto s = DecodeCaptured(std::span(buf.data(), size_t(n)), true);
    if (!s) continue;
    const size_t ihl = size_t(buf[0] & 0x0F) * 4;
    Seen seen{*s, std::vector<uint8_t>(buf.begin() + static_cast<std::ptrdiff_t>(ihl), buf.begin() + n)};
    seen.s.payload = {};
    out.push_back(std::move(seen));
    limit_ms = 300;  // the rest of a burst
  }
}

std::string Scenario() {
  const auto lo = asio::ip::make_address("127.0.0.1");
  const int capture = ::socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
  if (capture < 0) return "no capture socket";
  std::string err;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = netio::ListenTCP(ex, netio::Addr::FromIP("tcp", lo, 0));
    if (!l) {
      err = l.error().Message();
      co_return;
    }
    const uint16_t port = (*l)->LocalAddr().port;
    const auto server = netio::Addr::FromIP("tcp", lo, port);
    auto c = co_await Dial("tcp", server.String());
    if (!c) {
      err = "dial: " + c.error().Message();
      co_return;
    }
    if (!DropRulePresent(ClientDropRule(lo, port))) err += "no rule while connected; ";
    std::vector<std::byte> a(100, std::byte{'a'}), b(50, std::byte{'b'});
    if (!co_await (*c)->WriteTo(a, server) || !co_await (*c)->WriteTo(b, server)) err += "a write failed; ";
    if (auto r = (*c)->SetDSCP(46); !r) err += "SetDSCP: " + r.error().Message() + "; ";
    int tos = 0;
    socklen_t len = sizeof tos;
    auto fd = (*c)->SyscallConn();
    if (!fd || ::getsockopt(*fd, IPPROTO_IP, IP_TOS, &tos, &len) != 0 || tos != 184)
      err += "TOS " + std::to_string(tos) + " instead of 184; ";

    const auto seen = Drain(capture, 3000);
    const Seen* synack = nullptr;
    std::vector<const Seen*> ours;
    for (const auto& s : seen) {
      if (s.s.src_port == port && s.s.flags == (kSyn | kAck)) synack = &s;
      if (synack && s.s.dst_port == port && s.s.src_port == synack->s.dst_port && (s.s.flags & kPsh))
        ours.push_back(&s);
    }
    if (!synack) {
      err += "no SYN-ACK seen; ";
    } else if (ours.size() != 2) {
      err += std::to_string(ours.size()) + " pushes seen instead of 2; ";
    } else {
      const uint32_t s0 = synack->s.ack;
      if (ours[0]->s.seq != s0 || ours[1]->s.seq != s0 + 100) err += "sequence numbers are not s and s + 100; ";
      for (const Seen* o : ours) {
        if (o->s.ack != synack->s.seq + 1) err += "the acknowledgment is not the server's ISN + 1; ";
        if (o->s.flags != (kPsh | kAck)) err += "flags are not PSH and ACK; ";
        if (o->s.window < 0x8000) err += "a window below 32,768; ";
        if (!ChecksumValid(o->bytes, lo, lo)) err += "a bad checksum; ";
      }
      if (ours[0]->bytes.size() != kHeaderSize + 100 || ours[1]->bytes.size() != kHeaderSize + 50)
        err += "payload sizes; ";
    }
    if (!(*c)->Close() || !(*c)->Close()) err += "a Close failed; ";
    (void)(*l)->Close();
  });
  ::close(capture);
  // The rule goes with the last connection, from the blocking pool.
  const auto rule_gone = [] {
    for (int i = 0; i < 200; ++i) {
      if (zelk::testing::CommandOutput("iptables -S OUTPUT | grep -c 'ttl-eq 1'") == "0\n") return true;
      ::usleep(50000);
    }
    return false;
  };
  if (!rule_gone()) err += "the rule stayed after Close; ";
  return err;
}

TEST(FakeTcpConn, SegmentsFollowTheHandshakeAndTheRuleLivesWithTheConnection) {
  auto r =
      zelk::testing::RunInNetns({"ip link set lo up"}, [](const zelk::testing::Runner&) { return Scenario(); }, {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// With the kernel-wide outbound interface set, both sockets are bound to its address; an
// interface that is not there fails the dial.
TEST(FakeTcpConn, BindsToTheOutboundInterface) {
  auto r = zelk::testing::RunInNetns(
      {"ip link set lo up", "ip link add hyfta type veth peer name hyftb", "ip addr add 10.9.9.1/32 dev hyfta",
       "ip addr add 10.9.9.2/32 dev hyftb", "ip link set hyfta up", "ip link set hyftb up"},
      [](const zelk::testing::Runner&) -> std::string {
        // Towards a local address the system takes that address as the source; bound to the
        // other interface's, the connection comes from 10.9.9.2.
        const auto second = asio::ip::make_address("10.9.9.1");
        std::string err;
        zelk::testing::RunTask([&]() -> netio::Task<void> {
          auto l = netio::ListenTCP(co_await asio::this_coro::executor, netio::Addr::FromIP("tcp", second, 0));
          if (!l) co_return;
          const std::string to = (*l)->LocalAddr().String();
          dialer::GlobalInterfaceName.Store("hyftb");
          auto c = co_await Dial("tcp", to);
          if (!c) {
            err += "dial through the interface: " + c.error().Message() + "; ";
          } else {
            const auto local = (*c)->LocalAddr();
            if (!local.ip || local.ip->to_string() != "10.9.9.2") err += "bound to " + local.String() + "; ";
            (void)(*c)->Close();
          }
          dialer::GlobalInterfaceName.Store("nosuch0");
          if (co_await Dial("tcp", to)) err += "a dial through a missing interface succeeded; ";
          dialer::GlobalInterfaceName.Store("");
          (void)(*l)->Close();
        });
        return err;
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// A rule that was in the chain before the connection is not ours to remove.
TEST(FakeTcpConn, LeavesARuleThatWasThereBefore) {
  auto r = zelk::testing::RunInNetns(
      {"ip link set lo up"},
      [](const zelk::testing::Runner& run) -> std::string {
        const auto lo = asio::ip::make_address("127.0.0.1");
        std::string err;
        zelk::testing::RunTask([&]() -> netio::Task<void> {
          auto l = netio::ListenTCP(co_await asio::this_coro::executor, netio::Addr::FromIP("tcp", lo, 0));
          if (!l) co_return;
          const uint16_t port = (*l)->LocalAddr().port;
          const auto rule = ClientDropRule(lo, port);
          std::string words;
          for (const auto& w : rule.match) words += " " + w;
          if (!run("iptables -t filter -A OUTPUT" + words)) {
            err = "could not add the rule";
            co_return;
          }
          auto c = co_await Dial("tcp", netio::Addr::FromIP("tcp", lo, port).String());
          if (!c) {
            err = "dial: " + c.error().Message();
            co_return;
          }
          (void)(*c)->Close();
          (void)(*l)->Close();
        });
        if (!err.empty()) return err;
        // Long enough for a removal to have run, had it been ours.
        ::usleep(500000);
        if (zelk::testing::CommandOutput("iptables -S OUTPUT | grep -c 'ttl-eq 1'") != "1\n")
          return "the rule was removed";
        return "";
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::hysteria::faketcp
