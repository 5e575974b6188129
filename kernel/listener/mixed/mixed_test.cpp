#include "kernel/listener/mixed/mixed.h"

#include <gtest/gtest.h>

#include "kernel/component/auth/auth.h"
#include "kernel/listener/socks/test_support.h"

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

}  // namespace
}  // namespace zelk::listener::mixed
