// The UDP association against a scripted control connection and a relay socket of the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel/adapter/outbound/socks5/test_support.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/scripted_server.h"

namespace zelk::outbound::socks5test {
namespace {

using Step = zelk::testing::ScriptedServer::Step;

// Version 5, one method offered, method 0 (no authentication).
const std::string kAssocGreeting = Bytes({5, 1, 0});
const std::string kAssocRequest = Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});

// A blocking UDP socket on 127.0.0.1 standing in for the server's relay.
class RelaySocket {
 public:
  RelaySocket() {
    fd_ = socks5test::LoopbackUdpSocket(&port_);
    // Two seconds at most, so a datagram that fails to arrive makes Receive() return "" instead of
    // hanging the test.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RelaySocket() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  // Remembers the sender in peer_, which Reply() needs, so one datagram must have been received
  // before the first reply.
  std::string Receive() {
    char buf[2048];
    socklen_t len = sizeof peer_;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer_), &len);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }
  // To the sender of the last datagram received.
  void Reply(const std::string& d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in peer_{};
};

TEST(Socks5Association, UnspecifiedBindAddressDatagramsAndEnd) {
  // Must exist before the script, which writes its port into the bind reply as two bytes, high one
  // first: port 53000 goes out as 207, 8. The control connection is held open after the script,
  // since its end would close the association.
  RelaySocket relay;
  // Bound 0.0.0.0: the datagrams go to the server's own address and the bound port.
  zelk::testing::ScriptedServer control(
      {{3, "", Bytes({5, 0})},
       {kAssocRequest.size(), "", Bytes({5, 0, 0, 1, 0, 0, 0, 0, relay.Port() >> 8, relay.Port() & 0xFF})}},
      /*holdOpen=*/true);
  auto s = FromYaml("{name: a, server: 127.0.0.1, udp: true, port: " + std::to_string(control.Port()) + "}");
  ASSERT_TRUE(s);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto pc = co_await (*s)->ListenPacketContext(Context::Background(), Target("", "10.1.2.3", 53, api::NetWork::UDP));
    CO_ASSERT_TRUE(pc);
    const std::string payload = "0123456789";
    auto n = co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)),
                                     netio::Addr::FromIP("udp", *netio::ParseIP("10.1.2.3"), 53));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u) << "the payload's length, not the datagram's";
    // Ten header bytes come before the ten of payload: two reserved, a fragment number of 0,
    // address type 1, four address bytes and two for the port.
    EXPECT_EQ(relay.Receive(), Bytes({0, 0, 0, 1, 10, 1, 2, 3, 0, 53}) + payload);

    std::array<std::byte, 64> buf;
    relay.Reply(Bytes({0, 0, 0, 1, 8, 8, 4, 4, 0, 53}) + "answer");
    auto got = co_await (*pc)->ReadFrom(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(socks5test::Text(std::span(buf).first(got->n)), "answer");
    // The source comes from the datagram's header, not from the loopback address the relay sent it
    // from.
    EXPECT_EQ(got->from.String(), "8.8.4.4:53");

    // Four bytes are too few, six end inside the address, a domain name as source does not become
    // an IP address, and a non-zero third byte marks a fragment. The same association serves every
    // row, so a bad datagram must cost one read and not the association.
    struct Bad {
      std::string datagram, err;
    } bad[] = {
        {Bytes({0, 0, 0, 1}), "insufficient length of packet"},
        {Bytes({0, 0, 0, 1, 8, 8}), "failed to read UDP header"},
        {Bytes({0, 0, 0, 3, 1, 'a', 0, 53}) + "x", "parse udp addr error"},
        {Bytes({0, 0, 1, 1, 8, 8, 4, 4, 0, 53}) + "x", "discarding fragmented payload"},
    };
    for (const auto& b : bad) {
      relay.Reply(b.datagram);
      auto r = co_await (*pc)->ReadFrom(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), b.err);
    }

    // The server ends the control connection: the association ends with it.
    control.Release();
    // No deadline is set here: the read returns because KeepAssociation sees the control
    // connection end and closes the UDP socket.
    auto after = co_await (*pc)->ReadFrom(buf);
    EXPECT_FALSE(after);
    (void)(*pc)->Close();
  });
  EXPECT_EQ(control.Received(), kAssocGreeting + kAssocRequest);
}

TEST(Socks5Association, Failures) {
  // Credentials are configured in every row, yet the first server picks method 0 and gets none.
  // Its handshake succeeds and the bind address is refused afterwards, hence no handshake prefix
  // in that message. The rejected login is the five bytes 1, 1, 'u', 1, 'p', answered with status
  // 1.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string err;
  } cases[] = {
      {"bound to a domain name",
       {{3, "", Bytes({5, 0})}, {kAssocRequest.size(), "", Bytes({5, 0, 0, 3, 1, 'r', 0, 53})}},
       "invalid UDP bind address"},
      {"garbage reply", {{3, "", "HTTP/1.1 400 Bad Request\r\n\r\n"}}, "client hanshake error: SOCKS version error"},
      {"wrong password",
       {{3, "", Bytes({5, 2})}, {5, "", Bytes({1, 1})}},
       "client hanshake error: rejected username/password"},
      {"closed mid-handshake", {{3, "", ""}}, "client hanshake error: EOF"},
  };
  for (const auto& c : cases) {
    zelk::testing::ScriptedServer control(c.steps);
    auto s = FromYaml("{name: a, server: 127.0.0.1, udp: true, username: u, password: p, port: " +
                      std::to_string(control.Port()) + "}");
    ASSERT_TRUE(s);
    auto err = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
      auto pc =
          co_await (*s)->ListenPacketContext(Context::Background(), Target("", "10.1.2.3", 53, api::NetWork::UDP));
      co_return pc ? "" : pc.error().Message();
    });
    EXPECT_EQ(err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace zelk::outbound::socks5test
