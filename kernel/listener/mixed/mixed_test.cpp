#include "kernel/listener/mixed/mixed.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/component/auth/auth.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/socks/test_support.h"
#include "kernel/listener/testing/fake_tunnel.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_SANITIZED_HEAP 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace zelk::listener::mixed {
namespace {

using namespace listener::testing;

class MixedListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    AllowAllPeers();
    auto l = New(rig_.Executor(), "127.0.0.1:0", rig_.Tunnel(), {});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
  }
  void TearDown() override { auth::Default()->SetAuthenticator(nullptr); }

  Rig& rig_ = Rig::Shared();
  Origin origin_{rig_.Executor()};
  ListenerPtr listener_;
};

TEST_F(MixedListenerTest, CurlFetchesThroughEveryProtocolWithAndWithoutUsers) {
  struct Case {
    const char* proxy;  // {} is the listener's address
    const char* flags;
    const char* host;
  } cases[] = {
      {"http://{}", "", "127.0.0.1"},    {"http://{}", "-p", "127.0.0.1"}, {"socks5://{}", "", "127.0.0.1"},
      {"socks5h://{}", "", "localhost"}, {"socks4://{}", "", "127.0.0.1"}, {"socks4a://{}", "", "localhost"},
  };
  for (bool users : {false, true}) {
    auth::Default()->SetAuthenticator(users ? zelk::auth::NewAuthenticator({{"alice", "secret"}, {"alice4", ""}})
                                            : nullptr);
    for (const auto& c : cases) {
      std::string proxy = fmt::format(fmt::runtime(c.proxy), listener_->Address());
      std::string cred;
      if (users) cred = proxy.starts_with("socks4") ? "--proxy-user alice4:" : "--proxy-user alice:secret";
      std::string url = "http://" + std::string(c.host) + ":" + std::to_string(origin_.Port()) + "/m";
      auto r = Curl(fmt::format("-x {} {} {} {}", proxy, c.flags, cred, url));
      EXPECT_EQ(r.out, "origin:/m") << proxy << " " << c.flags << " users=" << users << ": " << r.out;
    }
  }
}

TEST_F(MixedListenerTest, FirstByteRule) {
  struct Case {
    const char* name;
    std::string send;
    std::string reply;
  } cases[] = {
      {"nothing", "", ""},
      {"a TLS record header goes to HTTP, which cannot read it", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9),
       ""},
      {"socks5 first", std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2)},
      {"http first", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(PortOf(listener_->Address()));
    client.Send(c.send);
    client.ShutWrite();
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(&closed), c.reply) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

// Bytes held by live heap blocks.
size_t LiveHeapBytes() {
#ifdef ZELK_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

size_t OpenConnections(const tunnel::Tunnel& t) {
  size_t n = 0;
  t.Manager()->Range([&](const statistic::TrackerPtr&) {
    ++n;
    return true;
  });
  return n;
}

// The live heap once the tunnel holds at most `most` connections (those of the case before
// have gone) or at least `least` (all of this case's are open), and the heap has stopped
// moving: connections whose clients went finish on the rig's threads and the origin's a while
// later, and a fixed pause that sufficed on an idle machine did not under ThreadSanitizer on a
// loaded one, where the teardown of one case's tunnels ran into the next case's figures.
size_t SettledHeapBytes(const tunnel::Tunnel& t, size_t least, size_t most) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto counted = [&] {
    const size_t n = OpenConnections(t);
    return n >= least && n <= most;
  };
  while (!counted() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(counted()) << OpenConnections(t) << " connections, not " << least << " to " << most;
  // Still for three looks in a row 100 ms apart: an idle tunnel allocates nothing.
  size_t last = LiveHeapBytes();
  for (int still = 0; still < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = LiveHeapBytes();
    still = (now > last ? now - last : last - now) < 1024 ? still + 1 : 0;
    last = now;
  }
  return last;
}

// An idle tunnel opened by CONNECT keeps what one opened by SOCKS5 keeps (the connection, its
// relay and its record), and nothing of the HTTP request that asked for it: its tunnels may
// be held by the thousand for hours.
TEST_F(MixedListenerTest, AnIdleConnectTunnelHoldsNoMoreThanASocksOne) {
  const uint16_t port = PortOf(listener_->Address());
  const uint16_t to = origin_.Port();
  const std::string target = "127.0.0.1:" + std::to_string(to);
  // Each handshake's reply, read whole; it starts with `accepted` (the SOCKS5 reply then
  // names the bound address).
  struct Case {
    const char* name;
    std::string request;
    size_t replyLength;
    std::string accepted;
  } cases[] = {
      {"socks5", Hex({5, 1, 0}) + Hex({5, 1, 0, 1, 127, 0, 0, 1, to >> 8, to & 0xff}), 2 + 10, Hex({5, 0, 5, 0})},
      {"http", "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", 39,
       "HTTP/1.1 200 Connection established\r\n\r\n"},
  };
  constexpr int kTunnels = 100;
  // What earlier cases of the program left in the tunnel's count, once what still closes has.
  const size_t others = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (OpenConnections(*rig_.Tunnel()) > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return OpenConnections(*rig_.Tunnel());
  }();
  // The first round grows the allocator to its working size; of the others each case's median
  // counts. A figure moves by a few relay buffers now and then (650 bytes a tunnel at 100 of
  // them), which the pool's thread caches keep or give back as the connections of the case
  // before end, more than the bound's margin; the median leaves such a round out.
  constexpr int kRounds = 4;
  std::vector<size_t> perTunnelOf[2];
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      const auto& c = cases[i];
      const size_t before = SettledHeapBytes(*rig_.Tunnel(), 0, others);
      std::vector<std::unique_ptr<RawClient>> clients;
      for (int n = 0; n < kTunnels; ++n) {
        auto client = std::make_unique<RawClient>(port);
        client->Send(c.request);
        ASSERT_TRUE(client->Read(c.replyLength).starts_with(c.accepted)) << c.name;
        // One exchange through the tunnel: its relay is running and idle afterwards.
        client->Send("GET /m HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_NE(client->ReadUntil("origin:/m").find("origin:/m"), std::string::npos) << c.name;
        clients.push_back(std::move(client));
      }
      const size_t held = SettledHeapBytes(*rig_.Tunnel(), others + kTunnels, SIZE_MAX);
      if (round > 0) perTunnelOf[i].push_back(held > before ? (held - before) / kTunnels : 0);
      clients.clear();
    }
  }
  size_t perTunnel[2];
  for (int i = 0; i < 2; ++i) {
    std::sort(perTunnelOf[i].begin(), perTunnelOf[i].end());
    perTunnel[i] = perTunnelOf[i][perTunnelOf[i].size() / 2];
  }
  RecordProperty("socks5_bytes_per_tunnel", static_cast<int>(perTunnel[0]));
  RecordProperty("http_bytes_per_tunnel", static_cast<int>(perTunnel[1]));
  // The request loop's state alone (its lock's queue, the upstream pool's map) is over a
  // kilobyte; the HTTP handler's own frame stays.
  EXPECT_LE(perTunnel[1], perTunnel[0] + 512) << "socks5 " << perTunnel[0] << ", http " << perTunnel[1];
}

// The user a handshake names is the connection's, over any user of the listener's own
// additions; a handshake without one leaves none. The listener's other additions still apply.
TEST_F(MixedListenerTest, TheHandshakesUserWinsOverTheListenersAdditions) {
  auto tunnel = std::make_shared<FakeTunnel>(rig_.Executor());
  auto l = New(rig_.Executor(), "127.0.0.1:0", tunnel,
               {inbound::WithInName("named"), inbound::WithInUser("the listener's")});
  ASSERT_TRUE(l) << l.error().Message();
  struct Case {
    const char* proxy;  // {} is the listener's address
    const char* flags;
    const char* user;  // with users: the one the client names
  } cases[] = {
      {"http://{}", "", "alice"},
      {"http://{}", "-p", "alice"},
      {"socks5://{}", "", "alice"},
      {"socks4://{}", "", "alice4"},
  };
  size_t seen = 0;
  for (bool users : {false, true}) {
    auth::Default()->SetAuthenticator(users ? zelk::auth::NewAuthenticator({{"alice", "secret"}, {"alice4", ""}})
                                            : nullptr);
    for (const auto& c : cases) {
      std::string proxy = fmt::format(fmt::runtime(c.proxy), (*l)->Address());
      std::string cred;
      if (users) cred = std::string("--proxy-user ") + c.user + (std::string(c.user) == "alice" ? ":secret" : ":");
      // The fake tunnel echoes the request: the client fails, the record is what counts.
      (void)Curl(fmt::format("-m 3 -x {} {} {} http://127.0.0.1:{}/u", proxy, c.flags, cred, origin_.Port()));
      ASSERT_TRUE(tunnel->WaitTCP(++seen)) << proxy << " " << c.flags << " users=" << users;
      const auto m = tunnel->TCPConns().back().metadata;
      EXPECT_EQ(m->InUser, users ? c.user : "") << proxy << " " << c.flags << " users=" << users;
      EXPECT_EQ(m->InName, "named") << proxy << " " << c.flags;
    }
  }
  (void)(*l)->Close();
}

}  // namespace
}  // namespace zelk::listener::mixed
