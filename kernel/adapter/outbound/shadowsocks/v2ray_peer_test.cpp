// The v2ray-plugin and gost-plugin forms against v2ray's Shadowsocks inbound on its WebSocket transport (the
// same wire as the v2ray-plugin server without multiplexing), plain and in TLS.
#include <openssl/sha.h>

#include "kernel/adapter/outbound/shadowsocks/test_support.h"
#include "kernel/component/ca/verify.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/ws/testing_v2ray.h"

namespace zelk::outbound::shadowsocks {
namespace {

using namespace sstest;  // NOLINT: test helpers

// One v2ray process serves two Shadowsocks inbounds that share method, password and path and
// differ only in port and TLS. Three adapters then dial in: v2ray-plugin without TLS, v2ray-plugin
// with TLS, and gost-plugin without TLS. All set "mux" to false because this inbound reads the
// Shadowsocks stream straight from the WebSocket.
TEST(V2rayPluginPeer, ShadowsocksOverWebsocketIntoV2ray) {
  if (!zelk::testing::HaveProgram(ws::wstest::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  tls::testing::TestPki pki;
  const auto& leaf = pki.Leaf("P-256");
  auto [cert, key] = pki.Files(leaf, "v2ray");
  int plain = zelk::testing::FreeLoopbackPort(), secure = zelk::testing::FreeLoopbackPort();
  // The security text lands inside "streamSettings", right after the "wsSettings" object, so it
  // must be empty or start with a comma to keep the JSON valid.
  auto inbound = [](int port, const std::string& security) {
    return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"shadowsocks","settings":{"method":"chacha20-ietf-poly1305","password":")" + kPassword +
           R"(","network":"tcp"},"streamSettings":{"network":"ws","wsSettings":{"path":"/ss"})" + security + "}}";
  };
  std::string tlsSettings = R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert +
                            R"(","keyFile":")" + key + R"("}]})";
  ws::wstest::V2ray v2ray(R"({"log":{"loglevel":"none"},"inbounds":[)" + inbound(plain, "") + "," +
                              inbound(secure, tlsSettings) + R"(],"outbounds":[{"protocol":"freedom"}]})",
                          plain);
  ASSERT_TRUE(v2ray.Ready());
  // The V2ray helper was given only the plain port, so the TLS inbound gets its own wait before an
  // adapter dials it.
  ASSERT_TRUE(zelk::testing::WaitTcpListening(secure));
  auto der = leaf.DER();
  // The pin is computed over the DER bytes of the same leaf whose files v2ray loads, so the
  // fingerprint option matches the certificate it presents.
  std::string pin = ca::CalculateFingerprint(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));

  ExpectTcpRoundTrip(Adapter(plain, "chacha20-ietf-poly1305",
                             R"(,"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","path":"/ss","mux":false})"),
                     70000);
  ExpectTcpRoundTrip(Adapter(secure, "chacha20-ietf-poly1305",
                             R"(,"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","path":"/ss","mux":false,)"
                             R"("tls":true,"host":"v2.test","fingerprint":")" +
                                 pin + R"("})"),
                     70000);
  // gost-plugin without its smux session speaks the same WebSocket.
  ExpectTcpRoundTrip(Adapter(plain, "chacha20-ietf-poly1305",
                             R"(,"plugin":"gost-plugin","plugin-opts":{"mode":"websocket","path":"/ss","mux":false})"),
                     70000);
}

}  // namespace
}  // namespace zelk::outbound::shadowsocks
