// The typed VLESS inbound under VLESS encryption, with our vless outbound and its `encryption`
// as the client: every mode carries TCP and UDP without a TLS-style layer; a client with
// another key, or one that speaks no encryption, gets no byte back and the listener serves on;
// "none" and an empty value are no encryption; refused settings give their errors.
#include <openssl/evp.h>

#include <future>

#include "kernel/adapter/outbound/vless/vless.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/listener/typed/outbound_fetch.h"
#include "kernel/transport/vless/encryption/handshake_test_support.h"

namespace zelk::listener::typed {
namespace {

namespace enc = zelk::vless::encryption::testsupport;

// Server and client entries share this one user, so a failed fetch can't be blamed on an unknown
// UUID.
constexpr std::string_view kEncryptedUser = "3b9f6a1c-2d4e-4f5a-8b7c-9d0e1f2a3b4c";

// SHA-256 as 64 hex digits. Comparing digests keeps a mismatch readable where the bodies
// themselves would print megabytes. EVP_Digest sets n to 32, which cuts the unused tail off the
// larger buffer.
std::string DigestOf(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return fmt::format("{:02x}", fmt::join(std::span(md, n), ""));
}

// The digest of the origin's 4 MiB body fetched through the proxy, or what failed.
constexpr size_t kBigBody = 4 << 20;
// Failures come back as text in place of the digest, so the caller's single comparison fails and
// shows the reason.
template <class Proxy>
netio::Task<std::string> BigDigestThrough(Proxy proxy, int port) {
  auto c = co_await proxy->DialContext(Context::Background(), LoopbackTCP(port));
  if (!c) co_return c.error().Message();
  const std::string req = "GET /big HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
  if (!co_await (*c)->Write(std::as_bytes(std::span(req)))) co_return "write failed";
  (void)(*c)->SetReadDeadline(Clock::now() + std::chrono::seconds(60));
  std::string out;
  std::vector<std::byte> b(64 * 1024);
  // Stops on length, without waiting for the server to close. With the blank line found at offset
  // 96, the loop ends once out holds 96 + 4 + 4194304 = 4194404 bytes. The npos test must come
  // first, since adding to npos would wrap around to a small number.
  while (out.find("\r\n\r\n") == std::string::npos || out.size() < out.find("\r\n\r\n") + 4 + kBigBody) {
    auto n = co_await (*c)->Read(b);
    // An error, a timeout or an early end just leaves the body short; its digest then differs from
    // the expected one.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  (void)(*c)->Close();
  const size_t body = out.find("\r\n\r\n");
  // Without a complete header there is no body to hash, so the first 200 bytes are shown instead.
  co_return body == std::string::npos ? "no answer: " + out.substr(0, 200) : DigestOf(out.substr(body + 4));
}

// What a raw client that sends `bytes` reads back before the server ends the connection.
netio::Task<std::string> SilenceOf(int port, std::string bytes) {
  auto tcp = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", fmt::format("127.0.0.1:{}", port)));
  if (!tcp) co_return "dial: " + tcp.error().Message();
  (void)co_await (*tcp)->Write(std::as_bytes(std::span(bytes)));
  (void)(*tcp)->SetReadDeadline(Clock::now() + std::chrono::seconds(40));
  std::string out;
  std::array<std::byte, 512> b;
  for (;;) {
    auto n = co_await (*tcp)->Read(b);
    if (!n) {
      // A timeout means the server kept the connection, which must not pass for silence. The
      // marker makes the result non-empty; other read errors, such as a reset, count as the
      // connection having ended.
      if (n.error().Is(ErrorKind::kTimeout)) out += "|still open|";
      break;
    }
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  (void)(*tcp)->Close();
  co_return out;
}

// Each test applies a config with one listener named "vd" and reaches it through an outbound entry
// built as text. The `keys` arguments are spliced into the entry's braces, so they start with a
// comma or are empty.
class VlessDecryptionTest : public TypedInboundTest {
 protected:
  // Listens with the extra keys of the entry; the port.
  int Listen(const std::string& keys) {
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(
        fmt::format("listeners: [{{name: vd, type: vless, listen: 127.0.0.1, port: {}, "
                    "users: [{{username: u, uuid: {}}}]{}}}]",
                    port, kEncryptedUser, keys));
    // A refused entry would otherwise show up only later, as a puzzling failure of the client.
    EXPECT_FALSE(AddressOf("vd").empty()) << keys;
    return port;
  }
  static std::string Outbound(int port, const std::string& keys) {
    // Doubled braces are literal ones to fmt. With empty keys this gives a plain VLESS client
    // without encryption.
    return fmt::format("{{name: o, type: vless, server: 127.0.0.1, port: {}, uuid: {}, udp: true{}}}", port,
                       kEncryptedUser, keys);
  }
  static std::shared_ptr<outbound::vless::Vless> Proxy(const std::string& entry) {
    return OutboundOf<outbound::vless::VlessOption>(entry, &outbound::vless::NewVless);
  }
  std::string Fetch(const std::string& entry, const std::string& path) {
    return FetchThroughOutbound<outbound::vless::VlessOption>(rig_, entry, &outbound::vless::NewVless, origin_.Port(),
                                                              path);
  }
  template <class T>
  T Run(netio::Task<T> task) {
    return RunOn(rig_, std::move(task));
  }
};

TEST_F(VlessDecryptionTest, EveryModeCarriesTcpAndUdpWithoutTLS) {
  UDPEcho echo(rig_.Executor());
  // The origin's /big answers with this many 'x' bytes, so the expected digest is computed without
  // a direct fetch.
  const std::string big = DigestOf(std::string(kBigBody, 'x'));
  const std::string from = fmt::format("127.0.0.1:{}", echo.Port());
  struct Case {
    const char* mode;
    const char* rtt;
    const char* life;
    std::vector<enc::KeyText> keys;
  } cases[] = {
      {"native", "1rtt", "0s", {enc::X25519Key()}},
      {"xorpub", "0rtt", "600s", {enc::MlkemKey()}},
      {"random", "0rtt", "300-600s", {enc::X25519Key(), enc::MlkemKey()}},
  };
  // The name "vd" is applied again with a new port and new settings on each round, and the mode in
  // the failure text tells the rounds apart.
  for (const Case& c : cases) {
    const auto s = enc::MakeSettings(c.mode, c.rtt, c.life, c.keys);
    const int port = Listen(fmt::format(", decryption: {}", s.server));
    // One proxy serves all three exchanges below; a fresh one per fetch would hold no ticket and
    // never reach the 0-RTT path.
    auto proxy = Proxy(Outbound(port, ", encryption: " + s.client));
    ASSERT_TRUE(proxy) << c.mode;
    // The second connection of a 0-RTT client goes out on the ticket of the first.
    EXPECT_EQ(Run(BigDigestThrough(proxy, origin_.Port())), big) << c.mode;
    EXPECT_EQ(Run(BigDigestThrough(proxy, origin_.Port())), big) << c.mode << " again";
    // The echo tags each datagram with the address it answers from, so this checks both the
    // payloads and the source address carried back through the tunnel.
    EXPECT_EQ(Run(EchoThrough(proxy, echo.Port(), {"one", "two"})), "one@" + from + " two@" + from + " ") << c.mode;
  }
}

TEST_F(VlessDecryptionTest, ClientsAtOnceShareTheInstance) {
  const auto s = enc::MakeSettings("random", "0rtt", "600s", {enc::X25519Key()});
  const int port = Listen(fmt::format(", decryption: {}", s.server));
  auto proxy = Proxy(Outbound(port, ", encryption: " + s.client));
  ASSERT_TRUE(proxy);
  std::vector<std::future<std::string>> fetches;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async gives each fetch its own thread; a deferred task would run only inside
    // get(), one after another. The index is captured by value because the loop goes on changing
    // it, and it makes each path unique, so answers swapped between connections are caught.
    fetches.push_back(std::async(std::launch::async, [&, i] {
      return Run(typed::FetchThrough(proxy, origin_.Port(), fmt::format("/at-once/{}", i)));
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fetches[i].get(), fmt::format("origin:/at-once/{}", i));
}

TEST_F(VlessDecryptionTest, ClientWithAnotherKeyGetsNothingAndTheListenerServesOn) {
  // The two settings agree in mode, round trips and lifetime, so the key is the only thing that
  // can make the second client fail.
  const auto right = enc::MakeSettings("native", "1rtt", "600s", {enc::X25519Key()});
  const auto other = enc::MakeSettings("native", "1rtt", "600s", {enc::X25519Key()});
  const int port = Listen(fmt::format(", decryption: {}", right.server));
  // Only the absence of the origin's answer is checked, as the client's error text may vary.
  EXPECT_NE(Fetch(Outbound(port, ", encryption: " + other.client), "/wrong"), "origin:/wrong");
  // Neither a stranger's hello nor a plain VLESS request draws a byte.
  EXPECT_EQ(Run(SilenceOf(port, std::string(1500, '\x17'))), "");
  EXPECT_NE(Fetch(Outbound(port, ""), "/plain"), "origin:/plain");
  // Comes last on purpose: the same listener has by now turned away three bad clients and must
  // still serve a good one.
  EXPECT_EQ(Fetch(Outbound(port, ", encryption: " + right.client), "/right"), "origin:/right");
}

TEST_F(VlessDecryptionTest, NoneAndEmptyAreNoEncryption) {
  // The quotes reach the YAML parser, so the second round has the key present with an empty
  // string.
  for (const char* value : {"none", "''"}) {
    // Neither value counts as encryption, so allow-insecure is what lets this listener open. The
    // same entry without it is refused further down.
    const int port = Listen(fmt::format(", allow-insecure: true, decryption: {}", value));
    EXPECT_EQ(Fetch(Outbound(port, ""), "/plain"), "origin:/plain") << value;
    auto lines = LogLinesOf([&] {
      Apply(
          fmt::format("listeners: [{{name: vd, type: vless, listen: 127.0.0.1, users: [{{uuid: {}}}], "
                      "decryption: {}}}]",
                      kEncryptedUser, value));
    });
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
      return l ==
             "Listener vd listen err: disallow using Vless without any "
             "certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config";
    })) << value;
  }
}

// Entries without allow-insecure still report their decryption error and not the missing
// certificate: a written value satisfies the security check first, and is parsed only when the
// server is created.
TEST_F(VlessDecryptionTest, RefusedSettingsGiveTheirErrors) {
  const auto key = enc::X25519Key();
  // `keys` is spliced in after the users list; `error` is what follows the "Listener vd listen
  // err: " prefix in the log.
  struct Case {
    std::string keys, error;
  } cases[] = {
      {", decryption: mlkem768x25519plus.native.0rtt.x",
       "invaild vless decryption value: mlkem768x25519plus.native.0rtt.x"},
      // 24 bytes: neither an X25519 key nor an ML-KEM seed.
      {", allow-insecure: true, decryption: mlkem768x25519plus.native.600s." + std::string(32, 'A'),
       "invaild vless decryption value: mlkem768x25519plus.native.600s." + std::string(32, 'A')},
      {", decryption: mlkem768x25519plus.plain.600s." + key.server,
       "invaild vless decryption value: mlkem768x25519plus.plain.600s." + key.server},
      {", decryption: mlkem768x25519plus.native.600s." + key.server + ".100-1",
       "failed to use decryption: invalid padding lenth/gap parameter: 100-1"},
      {", decryption: mlkem768x25519plus.native.600s.100-35-35", "failed to use decryption: empty nfsSKeysBytes"},
  };
  for (const Case& c : cases) {
    auto lines = LogLinesOf([&] {
      Apply(fmt::format("listeners: [{{name: vd, type: vless, listen: 127.0.0.1, users: [{{uuid: {}}}]{}}}]",
                        kEncryptedUser, c.keys));
    });
    // Applying a config may log other lines too, so one exact match among them is enough.
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l == "Listener vd listen err: " + c.error;
    })) << c.error;
    // A listener that failed to open must not stay registered.
    EXPECT_TRUE(listener::InboundListeners().empty()) << c.error;
  }
}

}  // namespace
}  // namespace zelk::listener::typed
