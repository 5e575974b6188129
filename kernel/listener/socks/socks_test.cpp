/*
 * Runs the SOCKS listener end to end on loopback, with curl and raw sockets as clients and a
 * tunnel that sends everything direct. The tests cover accepted and refused users, malformed
 * handshakes, the exact bytes of the connect reply, UDP relaying, spliced copies and closing. Most
 * share one rig, and the user store and address rules are process-wide, so the fixture sets the
 * rules before each test and clears the users after it.
 */
#include "kernel/listener/socks/socks.h"

#include <gtest/gtest.h>

#include "kernel/common/log/log.h"
#include "kernel/component/auth/auth.h"
#include "kernel/listener/socks/test_support.h"

namespace zelk::listener::socks {
namespace {

using namespace listener::testing;

class SocksListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    AllowAllPeers();
  }
  // The store outlives the test; users left in it would make the next test's anonymous clients
  // fail.
  void TearDown() override { auth::Default()->SetAuthenticator(nullptr); }

  // A default listener (the process-wide user store) on a free loopback port.
  ListenerPtr Open() {
    // The empty additions make this a default listener, so the address rules apply and
    // AllowAllPeers matters.
    auto l = New(rig_.Executor(), "127.0.0.1:0", rig_.Tunnel(), {});
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    return l ? *l : nullptr;
  }

  Rig& rig_ = Rig::Shared();
  Origin origin_{rig_.Executor()};
};

struct CurlCase {
  const char* scheme;
  const char* host;  // the origin's host as curl asks for it
  // Pasted in front of the proxy address, so it ends in "@"; empty means the case runs without
  // users.
  const char* credentials;
};

TEST_F(SocksListenerTest, CurlFetchesThroughEveryVersionWithAndWithoutUsers) {
  // With socks5 and socks4 curl sends an IP address; with socks5h and socks4a it sends the host
  // name, which the proxy side must resolve.
  const CurlCase cases[] = {
      {"socks5", "127.0.0.1", ""},
      {"socks5h", "localhost", ""},
      {"socks4", "127.0.0.1", ""},
      {"socks4a", "localhost", ""},
      {"socks5", "127.0.0.1", "alice:secret@"},
      {"socks5h", "localhost", "alice:secret@"},
      {"socks4", "127.0.0.1", "bob@"},
      {"socks4a", "localhost", "bob@"},
  };
  auto l = Open();
  ASSERT_TRUE(l);
  for (const auto& c : cases) {
    bool withUsers = *c.credentials != 0;
    // SOCKS4 carries a user id but no password, so bob's password is empty. The authenticator is
    // swapped while the listener runs, so each case also shows that a change applies to new
    // connections.
    auth::Default()->SetAuthenticator(withUsers ? zelk::auth::NewAuthenticator({{"alice", "secret"}, {"bob", ""}})
                                                : nullptr);
    std::string url = "http://" + std::string(c.host) + ":" + std::to_string(origin_.Port()) + "/x";
    auto r = Curl(fmt::format("-x {}://{}{} {}", c.scheme, c.credentials, l->Address(), url));
    EXPECT_EQ(r.status, 0) << c.scheme << " " << c.credentials << ": " << r.out;
    EXPECT_EQ(r.out, "origin:/x") << c.scheme << " " << c.credentials;
  }
}

TEST_F(SocksListenerTest, WrongCredentialsAreRefused) {
  auto l = Open();
  ASSERT_TRUE(l);
  auth::Default()->SetAuthenticator(zelk::auth::NewAuthenticator({{"alice", "secret"}}));
  // A wrong password, no credentials at all, and a SOCKS4 user id that is not in the store.
  for (const char* proxy : {"socks5://alice:wrong@", "socks5://", "socks4://mallory@"}) {
    auto r = Curl(fmt::format("-x {}{} {}", proxy, l->Address(), origin_.URL()));
    EXPECT_NE(r.status, 0) << proxy;
    EXPECT_EQ(r.out.find("origin:"), std::string::npos) << proxy;
  }
}

// What a hostile or broken client gets: the listed reply (often none) and a closed connection.
struct HostileCase {
  const char* name;
  std::string send;
  // The exact bytes expected before the close, so an extra error reply fails the case as well.
  std::string reply;
};

TEST_F(SocksListenerTest, HostileHandshakesEndTheirConnectionOnly) {
  auto l = Open();
  ASSERT_TRUE(l);
  const HostileCase cases[] = {
      {"unknown version", "GET / HTTP/1.1\r\n\r\n", ""},
      {"garbage", std::string(300, '\x17'), ""},
      {"truncated methods", Hex({5, 9, 0}), ""},
      {"bind", Hex({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), Hex({5, 0})},
      {"address type 2", Hex({5, 1, 0, 5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), Hex({5, 0})},
      {"truncated domain", Hex({5, 1, 0, 5, 1, 0, 3, 200, 'a', 'b'}), Hex({5, 0})},
      {"empty user name", Hex({5, 1, 2, 1, 0}), Hex({5, 2, 1, 1})},
      {"socks4 bind", Hex({4, 2, 0, 80, 127, 0, 0, 1, 0}), ""},
      {"socks4 user id too long", Hex({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(300, 'u'), ""},
      {"socks4a host too long", Hex({4, 1, 0, 80, 0, 0, 0, 1, 0}) + std::string(257, 'h') + '\0', ""},
  };
  // Subscribed before the first case, so that a line logged by any of them is caught.
  auto sub = log::Subscribe();
  for (const auto& c : cases) {
    RawClient client(PortOf(l->Address()));
    ASSERT_TRUE(client.Connected());
    client.Send(c.send);
    // Ends the input, so a truncated handshake meets end of stream instead of waiting for more
    // bytes.
    client.ShutWrite();
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(&closed), c.reply) << c.name;
    // ReadToEnd also returns when its wait runs out; only `closed` shows that the listener ended
    // the connection.
    EXPECT_TRUE(closed) << c.name;
  }
  // A failed handshake is not logged.
  auto line = sub.ReceiveFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(line) << line->Payload;
  log::UnSubscribe(sub);
  // The listener still serves.
  auto r = Curl(fmt::format("-x socks5://{} {}", l->Address(), origin_.URL()));
  EXPECT_EQ(r.out, "origin:/hello");
}

TEST_F(SocksListenerTest, ConnectReplyCarriesTheLocalAddress) {
  auto l = Open();
  ASSERT_TRUE(l);
  uint16_t port = PortOf(l->Address());
  RawClient client(port);
  client.Send(Hex({5, 1, 0}));
  EXPECT_EQ(client.Read(2), Hex({5, 0}));
  // The port goes high byte first: 8080 would be sent as 31, 144.
  client.Send(Hex({5, 1, 0, 1, 127, 0, 0, 1}) + Hex({origin_.Port() >> 8, origin_.Port() & 0xff}));
  // The address in the reply is the listener's own end of this connection, hence its port and not
  // the origin's.
  EXPECT_EQ(client.Read(10), Hex({5, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}));
  client.Send("GET /via-raw HTTP/1.1\r\nHost: x\r\n\r\n");
  client.ShutWrite();
  auto resp = client.ReadToEnd();
  EXPECT_NE(resp.find("origin:/via-raw"), std::string::npos) << resp;
}

// A SOCKS5 UDP client: associate over TCP, then datagrams to the UDP socket on the same port.
TEST_F(SocksListenerTest, UDPAssociateReachesAnEchoServerAndBack) {
  UDPEcho echo(rig_.Executor());
  auto l = Open();
  ASSERT_TRUE(l);
  // Takes the TCP listener's bound address, not port 0 again, so that UDP gets the same port
  // number.
  auto u = NewUDP(rig_.Executor(), l->Address(), rig_.Tunnel(), {});
  ASSERT_TRUE(u) << u.error().Message();
  uint16_t port = PortOf((*u)->Address());
  ASSERT_EQ(port, PortOf(l->Address()));

  RawClient control(port);
  control.Send(Hex({5, 1, 0}));
  ASSERT_EQ(control.Read(2), Hex({5, 0}));
  // Command 3 is UDP ASSOCIATE; the all-zero address and port leave open where the client will
  // send from.
  control.Send(Hex({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(control.Read(10).size(), 10u);

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A lost datagram then fails the test after 3 seconds instead of blocking it.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The SOCKS5 UDP header: two reserved bytes, the fragment number, address type 1, then the echo
  // server's address and port.
  auto datagram = [&](int frag, const std::string& payload) {
    return Hex({0, 0, frag, 1, 127, 0, 0, 1, echo.Port() >> 8, echo.Port() & 0xff}) + payload;
  };
  // A fragment is dropped; the whole datagram after it comes back.
  for (const auto& d : {datagram(1, "fragment"), datagram(0, "ping over socks")}) {
    ASSERT_GT(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  std::array<char, 2048> buf;
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  ASSERT_GT(n, 0);
  std::string reply(buf.data(), static_cast<size_t>(n));
  // The reply's header names the echo server as the source, so it equals the header that was sent.
  // A relayed fragment would have come back first and failed here.
  EXPECT_EQ(reply, datagram(0, "ping over socks"));
  // Closing the association's TCP connection does not stop the datagrams.
  control.ShutWrite();
  std::string again = datagram(0, "still served");
  ::sendto(fd, again.data(), again.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  n = ::recv(fd, buf.data(), buf.size(), 0);
  // A failed receive returns -1, which max turns into an empty string that fails the comparison.
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(std::max<ssize_t>(n, 0))), again);
  ::close(fd);
  EXPECT_TRUE((*u)->Close());
}

TEST_F(SocksListenerTest, RelayToDirectSplicesBetweenTheSockets) {
  // A runtime of its own: its thread's pipe pool starts empty, in every round of a repeated run.
  Rig fresh(1);
  auto l = *New(fresh.Executor(), "127.0.0.1:0", fresh.Tunnel(), {});
  int before = OpenPipes();
  // The doubled braces are fmt's escape, so curl sees %{size_download}; with the body discarded,
  // the output is just the byte count, 4194304.
  auto r = Curl(fmt::format("-o /dev/null -w %{{size_download}} -x socks5://{} {}", l->Address(), origin_.URL("/big")));
  EXPECT_EQ(r.out, std::to_string(4 << 20));
  // The copy loop keeps its pipe in the thread's pool once the bytes have passed.
  EXPECT_GE(OpenPipes(), before + 2);
}

TEST_F(SocksListenerTest, ClosedListenerStopsAccepting) {
  auto l = Open();
  ASSERT_TRUE(l);
  // Read while the socket is still open, since Address asks the socket itself.
  std::string addr = l->Address();
  EXPECT_EQ(l->RawAddress(), "127.0.0.1:0");
  EXPECT_TRUE(l->Close());
  auto r = Curl(fmt::format("-x socks5://{} {}", addr, origin_.URL()));
  EXPECT_NE(r.status, 0);
}

}  // namespace
}  // namespace zelk::listener::socks
