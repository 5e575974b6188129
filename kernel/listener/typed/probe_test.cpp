// What a prober without credentials sees of each protocol inbound: its bytes (an HTTP request,
// or noise) are answered with nothing and the connection is closed, the same for every kind.
// Both probes are longer than a mieru server's first segment (72 bytes), which it reads whole
// before it decides.
#include <random>

#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {
namespace {

TEST_F(TypedInboundTest, ProbesWithoutCredentialsAreClosedSilently) {
  struct Kind {
    const char* name;
    std::string entry;
  } kinds[] = {
      {"vmess", "type: vmess, users: [{uuid: 9d2c1e4f-3a5b-4c6d-8e7f-0a1b2c3d4e5f}]"},
      {"vless", "type: vless, allow-insecure: true, users: [{uuid: 9d2c1e4f-3a5b-4c6d-8e7f-0a1b2c3d4e5f}]"},
      {"trojan", "type: trojan, allow-insecure: true, users: [{password: probe-me}]"},
      {"shadowsocks", "type: shadowsocks, cipher: aes-128-gcm, password: probe-me, udp: false"},
      {"sudoku", "type: sudoku, key: probe-me, handshake-timeout: 2"},
      {"mieru", "type: mieru, transport: TCP, users: {u: probe-me}"},
      {"sudoku ws tunnel", "type: sudoku, key: probe-me, http-mask-mode: ws, fallback: '', handshake-timeout: 2"},
  };
  std::string noise(96, '\0');
  std::mt19937 rng(5);
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string http =
      "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: a prober with a long name\r\nAccept: */*\r\n\r\n";
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(fmt::format("listeners: [{{name: p, listen: 127.0.0.1, port: {}, {}}}]", port, k.entry));
    ASSERT_FALSE(AddressOf("p").empty());
    for (const std::string* probe : {&http, static_cast<const std::string*>(&noise)}) {
      RawClient c(static_cast<uint16_t>(port));
      ASSERT_TRUE(c.Connected());
      c.Send(*probe);
      bool closed = false;
      EXPECT_EQ(c.ReadToEnd(&closed), "");
      EXPECT_TRUE(closed);
    }
  }
}

}  // namespace
}  // namespace zelk::listener::typed
