// The typed Shadowsocks inbound with the 2022 methods, with our Shadowsocks outbound as the
// client (shadowsocks-libev has no 2022 methods): TCP to the origin, UDP to an echo, UDP over
// TCP; a client with another key gets nothing through.
#include "kernel/adapter/outbound/shadowsocks/shadowsocks.h"
#include "kernel/listener/typed/outbound_fetch.h"

namespace zelk::listener::typed {
namespace {

// The 2022 methods take a base64 key of fixed size as their password: 16 bytes for aes-128, 32
// bytes for aes-256 and chacha20.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// As long as kKey16, so a client using it is accepted as well formed and differs from the listener
// in the key alone.
constexpr const char* kOther16 = "DwcODQwLCgkIBwYFBAMCAQ==";

std::shared_ptr<outbound::shadowsocks::ShadowSocks> Client(int port, const char* cipher, const char* key,
                                                           const char* keys = "") {
  // `keys` is pasted just before the closing brace, so it must be empty or begin with a comma.
  return OutboundOf<outbound::shadowsocks::ShadowSocksOption>(
      fmt::format("{{name: o, type: ss, server: 127.0.0.1, port: {}, cipher: {}, password: '{}', udp: true{}}}", port,
                  cipher, key, keys),
      &outbound::shadowsocks::NewShadowSocks);
}

TEST_F(TypedInboundTest, Shadowsocks2022WithOurOutbound) {
  UDPEcho echo(rig_.Executor());
  const std::string from = fmt::format("127.0.0.1:{}", echo.Port());
  struct Case {
    const char* cipher;
    const char* key;
  } cases[] = {{"2022-blake3-aes-128-gcm", kKey16},
               {"2022-blake3-aes-256-gcm", kKey32},
               {"2022-blake3-chacha20-poly1305", kKey32}};
  // Each pass applies a new configuration under the same name, s22, on a fresh port.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(fmt::format(
        "listeners: [{{name: s22, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: {}, password: '{}'}}]", port,
        c.cipher, c.key));
    ASSERT_FALSE(AddressOf("s22").empty());
    auto client = Client(port, c.cipher, c.key);
    ASSERT_TRUE(client);
    EXPECT_EQ(RunOn(rig_, FetchThrough(client, origin_.Port(), "/ss2022")), "origin:/ss2022");
    EXPECT_EQ(RunOn(rig_, EchoThrough(client, echo.Port(), {"u1", "u2"})), "u1@" + from + " u2@" + from + " ");
    // The same listener takes UDP over TCP with no extra key in its entry; only the client asks
    // for it.
    auto uot = Client(port, c.cipher, c.key, ", udp-over-tcp: true, udp-over-tcp-version: 2");
    ASSERT_TRUE(uot);
    EXPECT_EQ(RunOn(rig_, EchoThrough(uot, echo.Port(), {"t1"})), "t1@" + from + " ");
  }
  const int port = zelk::testing::FreeLoopbackPort();
  Apply(
      fmt::format("listeners: [{{name: s22, type: shadowsocks, listen: 127.0.0.1, port: {}, "
                  "cipher: 2022-blake3-aes-128-gcm, password: '{}'}}]",
                  port, kKey16));
  auto other = Client(port, "2022-blake3-aes-128-gcm", kOther16);
  ASSERT_TRUE(other);
  // How the failure shows is left open; what matters is that the origin's answer does not arrive.
  EXPECT_NE(RunOn(rig_, FetchThrough(other, origin_.Port(), "/other")), "origin:/other");
  // The right key still works after the wrong one, so the failure above came from the key and not
  // from a dead listener.
  EXPECT_EQ(RunOn(rig_, FetchThrough(Client(port, "2022-blake3-aes-128-gcm", kKey16), origin_.Port(), "/after")),
            "origin:/after");
}

}  // namespace
}  // namespace zelk::listener::typed
