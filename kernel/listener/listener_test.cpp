/*
 * Drives the process-wide listener manager over real loopback sockets and judges it by its log
 * lines, by GetPorts and by whether a port can be bound again. The tests of a suite share one
 * event loop, while each test gets its own tunnel and log capture, and teardown must undo every
 * listener and setting because the manager outlives the test. The first fixture uses a fake
 * tunnel, since its tests look only at what opens and closes. The derived one puts a real tunnel
 * between the forwards and two echo servers, so that bytes travel out and back. Log counts are
 * read after Settle.
 */
#include "kernel/listener/listener.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/adapter/outbound/direct.h"
#include "kernel/adapter/proxy.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/listener/testing/udp_client.h"
#include "kernel/tunnel/test_doubles.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::listener {
namespace {

using testing::FakeTunnel;
using testing::Loop;
using tunnel::testing::LogCapture;
using namespace std::chrono_literals;

// A port free on loopback for both TCP and UDP right now.
int FreePort() {
  // TCP binds first with port 0, so the system picks a port; getsockname writes it into sin and
  // the UDP bind asks for that same number. If UDP has it taken, the loop starts over with a fresh
  // pick.
  for (;;) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(t, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(t, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(t);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    ::close(u);
    if (ok) return ntohs(sin.sin_port);
  }
}

// A plain socket holding a loopback port (no address reuse), so a listener cannot take it.
class PortHolder {
 public:
  // The socket stays open for the object's lifetime, so the port is held until destruction. A
  // failed bind does not throw; callers must look at ok().
  PortHolder(int type, int port) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Sockets are closed on their own strands, a moment after Close: poll for the port.
bool CanBind(int type, int port) {
  // Each poll makes a temporary PortHolder that is destroyed before the next, so a successful
  // probe does not keep the port it tested.
  return tunnel::testing::Eventually([&] { return PortHolder(type, port).ok(); }, 2s);
}

class ListenerManagerTest : public ::testing::Test {
 protected:
  // The loop must exist and be set as the executor before a test opens a listener. The derived
  // fixture inherits this, so its suite starts with a loop of its own.
  static void SetUpTestSuite() {
    loop_ = new Loop();
    SetExecutor(loop_->Executor());
  }
  // The loop lives until the process exits: the process-wide statistics manager frees the
  // connections it tracked later, and their timers belong to this loop.
  static void TearDownTestSuite() {}
  void SetUp() override { fake_ = std::make_shared<FakeTunnel>(loop_->Executor()); }
  // StopListener does not touch forwards, so the empty list closes those separately. The address
  // settings are global too, and a test that allows the LAN would otherwise change the listen
  // addresses of the next one.
  void TearDown() override {
    StopListener();
    PatchTunnel({}, fake_);
    SetAllowLan(false);
    SetBindAddress("*");
  }
  // Waits until every line logged so far has reached the capture.
  void Settle() {
    // The counter gives every call a new mark, so the wait cannot be met by a mark left from an
    // earlier call.
    static int n = 0;
    const std::string mark = fmt::format("settle mark {}", ++n);
    log::Infoln("{}", mark);
    ASSERT_TRUE(logs_.WaitFor(mark));
  }

  static inline Loop* loop_ = nullptr;
  std::shared_ptr<FakeTunnel> fake_;
  LogCapture logs_;
};

TEST_F(ListenerManagerTest, AddressesAndZeroPorts) {
  // With the LAN off the host is ignored, whatever it is. With it on, "*" becomes an empty host,
  // giving ":7890", and an IPv6 host keeps the brackets it came with.
  EXPECT_EQ(genAddr("*", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(genAddr("192.168.1.2", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(genAddr("*", 7890, true), ":7890");
  EXPECT_EQ(genAddr("[::1]", 7890, true), "[::1]:7890");
  EXPECT_TRUE(portIsZero("127.0.0.1:0"));
  EXPECT_TRUE(portIsZero("127.0.0.1:"));
  EXPECT_TRUE(portIsZero("127.0.0.1"));
  EXPECT_FALSE(portIsZero(":7890"));
}

TEST_F(ListenerManagerTest, SameSettingsTwiceOpenAndLogNothingNew) {
  const int http = FreePort(), socks = FreePort(), mixed = FreePort(), redir = FreePort();
  // The second round repeats identical settings, so each count of 1 below shows that the running
  // listener was kept and not reopened.
  for (int round = 0; round < 2; ++round) {
    ReCreateHTTP(http, fake_);
    ReCreateSocks(socks, fake_);
    ReCreateMixed(mixed, fake_);
    ReCreateRedir(redir, fake_);
  }
  Settle();
  EXPECT_EQ(logs_.Count("HTTP proxy listening at: 127.0.0.1:" + std::to_string(http)), 1u);
  EXPECT_EQ(logs_.Count("SOCKS proxy listening at: "), 1u);
  EXPECT_EQ(logs_.Count("Mixed(http+socks) proxy listening at: "), 1u);
  EXPECT_EQ(logs_.Count("Redirect proxy listening at: "), 1u) << logs_.Dump();
  auto p = GetPorts();
  EXPECT_EQ(p.Port, http);
  EXPECT_EQ(p.SocksPort, socks);
  EXPECT_EQ(p.MixedPort, mixed);
  EXPECT_EQ(p.RedirPort, redir);
  nlohmann::json j = p;
  // The JSON object sorts its keys, which is why mixed-port comes first and the arguments run
  // mixed, http, redir, socks. Doubled braces are fmt's escape for single ones.
  EXPECT_EQ(j.dump(), fmt::format(R"({{"mixed-port":{},"port":{},"redir-port":{},"socks-port":{},)"
                                  R"("ss-config":"","tproxy-port":0,"vmess-config":""}})",
                                  mixed, http, redir, socks));

  // Allowing the LAN changes the listen address: the kind is replaced.
  SetAllowLan(true);
  ReCreateHTTP(http, fake_);
  Settle();
  // The text stops before the address, so it matches both the loopback line and the new one: one
  // opening each makes 2.
  EXPECT_EQ(logs_.Count("HTTP proxy listening at: "), 2u);
  EXPECT_EQ(GetPorts().Port, http);

  // Port 0 turns mixed off, with its UDP socket, silently.
  ReCreateMixed(0, fake_);
  Settle();
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_TRUE(CanBind(SOCK_STREAM, mixed));
  EXPECT_TRUE(CanBind(SOCK_DGRAM, mixed));
  // Still 1, the line from the first start, so neither closing nor port 0 logged anything that
  // names the kind.
  EXPECT_EQ(logs_.Count("Mixed"), 1u);

  StopListener();
  p = GetPorts();
  // Port numbers are not negative, so a sum of 0 means that all five are off.
  EXPECT_EQ(p.Port + p.SocksPort + p.RedirPort + p.TProxyPort + p.MixedPort, 0);
  EXPECT_TRUE(CanBind(SOCK_STREAM, socks));
}

TEST_F(ListenerManagerTest, SocksWithItsUdpPortTakenDoesNotRun) {
  const int port = FreePort();
  // Only the UDP half of the port is held, so the TCP listener can open and the failure comes from
  // the UDP socket.
  PortHolder udp(SOCK_DGRAM, port);
  ASSERT_TRUE(udp.ok());
  ReCreateSocks(port, fake_);
  Settle();
  EXPECT_EQ(logs_.Count("Start SOCKS server error: "), 1u);
  EXPECT_EQ(GetPorts().SocksPort, 0);
  EXPECT_TRUE(CanBind(SOCK_STREAM, port));  // the TCP listener was closed again
}

TEST_F(ListenerManagerTest, RedirRunsWithoutItsUdpSocketAndDoesNotRetryIt) {
  const int port = FreePort();
  PortHolder udp(SOCK_DGRAM, port);
  ASSERT_TRUE(udp.ok());
  ReCreateRedir(port, fake_);
  // With the address unchanged, the running TCP listener is enough to keep the kind as it is, so
  // neither the failure nor the listening line appears twice.
  ReCreateRedir(port, fake_);
  Settle();
  EXPECT_EQ(logs_.Count("Failed to start Redir UDP Listener: "), 1u);
  EXPECT_EQ(logs_.Count("Redirect proxy listening at: "), 1u);
  EXPECT_EQ(GetPorts().RedirPort, port);
}

TEST_F(ListenerManagerTest, HttpComesFirstOnASharedPort) {
  const int port = FreePort();
  ReCreateHTTP(port, fake_);
  // HTTP already holds the TCP port, so mixed fails to bind and its slot reports 0 while HTTP
  // keeps running.
  ReCreateMixed(port, fake_);
  Settle();
  EXPECT_EQ(GetPorts().Port, port);
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_EQ(logs_.Count("Start Mixed(http+socks) server error: "), 1u);
}

TEST_F(ListenerManagerTest, TProxyOpensBothSockets) {
  if (::geteuid() != 0) GTEST_SKIP() << "transparent sockets need CAP_NET_ADMIN (run as root)";
  const int port = FreePort();
  ReCreateTProxy(port, fake_);
  Settle();
  EXPECT_EQ(GetPorts().TProxyPort, port);
  EXPECT_EQ(logs_.Count("Failed to start TProxy UDP Listener"), 0u);
  // Here the failed bind is the wanted result: it shows that the UDP socket is really open, so the
  // probe polls for its whole time limit.
  EXPECT_FALSE(CanBind(SOCK_DGRAM, port));
}

// The real tunnel with DIRECT behind the forwards, and echo servers on loopback.
class PortForwardManagerTest : public ListenerManagerTest {
 protected:
  // The base part runs first. The tunnel gets its proxies, mode and executor before OnRunning, so
  // it is fully set up when traffic is let in.
  void SetUp() override {
    ListenerManagerTest::SetUp();
    tunnel_ = std::make_shared<tunnel::Tunnel>();
    tunnel_->UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
    tunnel_->SetMode(tunnel::TunnelMode::Direct);
    tunnel_->SetExecutor(loop_->Executor());
    tunnel_->OnRunning();
    // TCP echo.
    auto l = netio::ListenTCP(loop_->Executor(), *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    ASSERT_TRUE(l);
    echo_tcp_ = *l;
    // The lambda is passed uncalled, so co_spawn keeps the closure, and with it the captured
    // listener, alive while the coroutine runs. The loop ends when TearDown closes the listener
    // and Accept fails.
    boost::asio::co_spawn(
        loop_->Strand(),
        [l = echo_tcp_]() -> netio::Task<void> {
          for (;;) {
            auto a = co_await l->Accept();
            if (!a) co_return;
            boost::asio::co_spawn(
                a->executor,
                [c = a->conn]() -> netio::Task<void> {
                  std::array<std::byte, 4096> b{};
                  for (;;) {
                    auto n = co_await c->Read(b);
                    // Only the n bytes just read are sent back. A failed read or write ends the
                    // loop, and the write side is then closed so that the client sees the end.
                    if (!n || !co_await c->Write(std::span(b).first(*n))) break;
                  }
                  (void)c->CloseWrite();
                },
                boost::asio::detached);
          }
        },
        boost::asio::detached);
    // UDP echo on a thread of its own.
    udp_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    udp_port_ = ntohs(sin.sin_port);
    // The thread blocks in recvfrom until TearDown shuts the socket down. A result of 0 also ends
    // it, so tests must send datagrams that are not empty.
    udp_echo_ = std::thread([fd = udp_fd_] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  void TearDown() override {
    PatchTunnel({}, tunnel_);
    ListenerManagerTest::TearDown();
    (void)echo_tcp_->Close();
    ::shutdown(udp_fd_, SHUT_RDWR);
    // The join sits between shutdown, which wakes the thread, and close, so the descriptor number
    // cannot be reused while the thread still reads from it.
    udp_echo_.join();
    ::close(udp_fd_);
    // Tasks that are still ending may hold the tunnel a moment longer; its UDP workers end
    // on the loop once it is gone, and must before the suite's loop goes away.
    // A UDP flow keeps its tunnel until it ends: end them all first.
    tunnel_->Manager()->Range([](const auto& tracker) {
      (void)tracker->Close();
      return true;
    });
    // The weak pointer watches without owning: once the fixture's reference is dropped, it expires
    // when the last task lets go.
    std::weak_ptr<tunnel::Tunnel> gone = tunnel_;
    tunnel_.reset();
    EXPECT_TRUE(tunnel::testing::Eventually([&] { return gone.expired(); }, 5s));
    std::this_thread::sleep_for(300ms);
  }
  std::string TCPTarget() const { return echo_tcp_->LocalAddr().String(); }
  std::string UDPTarget() const { return fmt::format("127.0.0.1:{}", udp_port_); }

  std::shared_ptr<tunnel::Tunnel> tunnel_;
  std::shared_ptr<netio::TcpListener> echo_tcp_;
  int udp_fd_ = -1;
  int udp_port_ = 0;
  std::thread udp_echo_;
};

TEST_F(PortForwardManagerTest, ForwardsCarryTcpAndUdpAndFollowTheirSettings) {
  const int tcpPort = FreePort(), udpPort = FreePort();
  const std::string tcpAt = fmt::format("127.0.0.1:{}", tcpPort);
  const std::string udpAt = fmt::format("127.0.0.1:{}", udpPort);
  std::vector<TunnelConfig> conf = {{{"tcp"}, tcpAt, TCPTarget(), ""}, {{"udp"}, udpAt, UDPTarget(), "DIRECT"}};
  PatchTunnel(conf, tunnel_);
  PatchTunnel(conf, tunnel_);
  Settle();
  // The first forward names no proxy, which leaves two spaces in its line.
  EXPECT_EQ(logs_.Count("Tunnel(tcp/" + TCPTarget() + ") proxy  listening at: " + tcpAt), 1u) << logs_.Dump();
  EXPECT_EQ(logs_.Count("Tunnel(udp/" + UDPTarget() + ") proxy DIRECT listening at: " + udpAt), 1u);

  EXPECT_EQ(loop_->Run(testing::EchoOverTCP(*netio::ParseAddrPort("tcp", tcpAt), "through")), "through");
  auto reply = testing::UDPExchange(*netio::ParseAddrPort("udp", udpAt), "datagram");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->first, "datagram");
  // The reply must come from the forward's own address, not from the echo server behind it.
  EXPECT_EQ(reply->second, udpAt);

  // A changed proxy reopens the forward on the same address; a duplicate fails to start.
  conf[0].Proxy = "DIRECT";
  // The copy is taken after the proxy changed, so both entries ask for one address: the first
  // opens it and the second finds it in use.
  conf.push_back(conf[0]);
  PatchTunnel(conf, tunnel_);
  Settle();
  EXPECT_EQ(logs_.Count("Tunnel(tcp/" + TCPTarget() + ") proxy DIRECT listening at: " + tcpAt), 1u);
  EXPECT_EQ(logs_.Count("Start tunnel " + TCPTarget() + " error: "), 1u);
  EXPECT_EQ(loop_->Run(testing::EchoOverTCP(*netio::ParseAddrPort("tcp", tcpAt), "again")), "again");

  // Stopping the single-port listeners leaves the forwards alone.
  StopListener();
  EXPECT_EQ(loop_->Run(testing::EchoOverTCP(*netio::ParseAddrPort("tcp", tcpAt), "still")), "still");
}

}  // namespace
}  // namespace zelk::listener
