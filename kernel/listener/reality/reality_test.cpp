// The REALITY listener builder: its settings checks, a REALITY client accepted through the
// wrapped listener, and other clients relayed through the kernel's tunnel with the proxy.
#include "kernel/listener/reality/reality.h"

#include <gtest/gtest.h>

#include <future>

#include "kernel/common/convert/base64.h"
#include "kernel/common/x25519/x25519.h"
#include "kernel/component/tls/reality.h"
#include "kernel/listener/testing/fake_tunnel.h"

namespace zelk::listener::reality {
namespace {

using listener::testing::FakeTunnel;
using listener::testing::Loop;

// Same encoding that Build decodes: URL alphabet, no padding. A 32-byte key becomes 43 characters.
std::string KeyText(const x25519::Key& k) {
  return convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()),
                               convert::Alphabet::kURL, false);
}

TEST(RealityBuilder, SettingsChecks) {
  Config good;
  good.Dest = "site.test:443";
  good.PrivateKey = KeyText(x25519::GeneratePrivate());
  good.ShortID = {"", "a1b2", "0123456789abcdef"};
  good.MaxTimeDifference = 90'000'000;
  // A null tunnel is enough here, since the test only inspects the settings and never dials.
  auto b = good.Build(nullptr);
  ASSERT_TRUE(b) << b.error().Message();
  const auto& sc = (*b)->ServerConfig();
  EXPECT_EQ(sc.ShortIDs.size(), 3u);
  // The two listed bytes are followed by six zeros, so this also checks the padding of a short ID.
  EXPECT_EQ(sc.ShortIDs[1], (std::array<uint8_t, 8>{0xa1, 0xb2}));
  // 90,000,000 microseconds are exactly 90 seconds, so nothing is rounded.
  EXPECT_EQ(sc.MaxTimeDiff, std::chrono::seconds(90));
  EXPECT_EQ(sc.Target.String(), "site.test:443");

  struct Case {
    std::string key;
    std::vector<std::string> ids;
    std::string error;
  };
  const std::string key = good.PrivateKey;
  // The cases fail in turn on characters outside the alphabet, on 20 characters that decode to
  // just 15 bytes, on 17 digits (the length check comes before the odd-length one), on an odd
  // length at index 1 after a good entry, and on letters that are not hexadecimal.
  for (const auto& c : std::vector<Case>{{"!!", {}, "decode private key: "},
                                         {KeyText(x25519::Key{}).substr(0, 20), {}, "invalid private key"},
                                         {key, {"0123456789abcdef0"}, "invalid short_id[0]: 0123456789abcdef0"},
                                         {key, {"ab", "abc"}, "decode short_id[1] 'abc': "},
                                         {key, {"zz"}, "decode short_id[0] 'zz': "}}) {
    // Each case starts from the settings that passed above, so only the replaced key or IDs can
    // cause the failure.
    Config bad = good;
    bad.PrivateKey = c.key;
    bad.ShortID = c.ids;
    auto r = bad.Build(nullptr);
    ASSERT_FALSE(r) << c.error;
    // rfind from position 0 matches only at the start, which makes this a prefix test; the
    // decoder's own wording after the prefix is left open.
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
}

TEST(RealityListener, AcceptsRealityClientsAndRelaysOthers) {
  Loop loop;
  auto tunnel = std::make_shared<FakeTunnel>(loop.Executor());
  const auto priv = x25519::GeneratePrivate();
  Config cfg;
  cfg.Dest = "site.test:443";
  cfg.PrivateKey = KeyText(priv);
  cfg.ShortID = {"a1b2"};
  cfg.ServerNames = {"site.test"};
  cfg.MaxTimeDifference = 60'000'000;
  cfg.Proxy = "DECOY";
  auto builder = cfg.Build(tunnel);
  ASSERT_TRUE(builder);
  // Port 0 lets the system choose a free port; the clients read it back through LocalAddr.
  auto raw =
      netio::ListenTCP(loop.Executor(), netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(raw);
  auto listener = (*builder)->NewListener(*raw);
  const netio::Addr at = listener->LocalAddr();
  // Accept waits on a second thread while this one dials. It is called once, so if the refused
  // client's failure came out of it, the result would be false and the check after the dials would
  // fail.
  auto accepted = std::async(std::launch::async, [&] {
    return loop.Run([](std::shared_ptr<netio::TcpListener> l) -> netio::Task<bool> {
      auto a = co_await l->Accept();
      if (!a) co_return false;
      // Shows that the connection came through the handshake wrapper and is not the raw TCP one.
      const bool wrapped = std::dynamic_pointer_cast<RealityConnWrapper>(a->conn) != nullptr;
      (void)a->conn->Close();
      co_return wrapped;
    }(listener));
  });

  tlsclient::RealityConfig client;
  // The client's settings mirror the server's: the public half of the same key, and the bytes of
  // the short ID "a1b2".
  client.PublicKey = x25519::PublicKey(priv);
  client.ShortID = {0xa1, 0xb2};
  auto dial = [&](std::string serverName) {
    // The address, name and settings are parameters rather than captures, so the coroutine's frame
    // holds its own copies.
    return loop.Run([](netio::Addr at, std::string name, tlsclient::RealityConfig rc) -> netio::Task<std::string> {
      auto c = co_await netio::DialTCP(at);
      if (!c) co_return "dial failed";
      auto conn = co_await tlsclient::GetRealityConn(Context::Background(), *c, name, rc,
                                                     tlsclient::GetFingerprint("chrome").first);
      (void)(*c)->Close();
      co_return conn ? "ok" : conn.error().Message();
    }(at, std::move(serverName), client));
  };
  // A name the server does not accept goes to the real site (the echoing tunnel), so the
  // client's handshake fails there.
  EXPECT_NE(dial("other.test"), "ok");
  // Runs after the refused client, which shows that a fallback connection does not stop the
  // listener from serving the next one.
  EXPECT_EQ(dial("site.test"), "ok");
  EXPECT_TRUE(accepted.get());
  // Waiting for the first recorded connection makes index 0 below valid.
  ASSERT_TRUE(tunnel->WaitTCP(1));
  auto m = tunnel->TCPConns()[0].metadata;
  EXPECT_EQ(m->SpecialProxy, "DECOY");
  // The host and port come from Dest, not from the "other.test" that the refused client asked for.
  EXPECT_EQ(m->Host, "site.test");
  EXPECT_EQ(m->DstPort, 443);
  (void)listener->Close();
}

}  // namespace
}  // namespace zelk::listener::reality
