// The typed VLESS and Trojan inbounds with Debian's v2ray as the client: v2ray's SOCKS inbound in
// front of its VLESS or Trojan outbound, plain and over TLS, carries curl to the origin.
#include <filesystem>
#include <fstream>

#include "kernel/common/testing/peer_process.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {
namespace {

constexpr const char* kV2ray = "/usr/bin/v2ray";
constexpr const char* kUser = "6a1c5d3e-2f4b-4c8a-9d7e-0b1a2c3d4e5f";

// The settings of a v2ray outbound of `protocol` towards 127.0.0.1:`port`.
std::string VlessOutbound(int port, const std::string& id) {
  return R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"users":[{"id":")" + id + R"(","encryption":"none"}]}]})";
}
std::string TrojanOutbound(int port, const std::string& password) {
  return R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"password":")" + password + R"("}]})";
}

// v2ray with a SOCKS inbound on `socksPort` in front of the outbound (settings without their
// closing brace), plain or over TLS that accepts any certificate.
class V2rayClient {
 public:
  V2rayClient(int socksPort, const std::string& outbound, bool tls) {
    const std::string stream = tls ? R"({"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"inbound.test"}})"
                                   : R"({"network":"tcp"})";
    const std::string config =
        R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socksPort) +
        R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[)" + outbound + R"(,"streamSettings":)" + stream +
        "}]}";
    path_ = std::filesystem::temp_directory_path() / ("zelk-v2ray-" + std::to_string(::getpid()) + "-" + std::to_string(socksPort) + ".json");
    std::ofstream(path_) << config;
    proc_ = std::make_unique<zelk::testing::PeerProcess>(std::vector<std::string>{kV2ray, "-config", path_.string()});
    ready_ = zelk::testing::WaitTcpListening(socksPort);
  }
  ~V2rayClient() {
    proc_.reset();
    std::filesystem::remove(path_);
  }
  bool Ready() const { return ready_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<zelk::testing::PeerProcess> proc_;
  bool ready_ = false;
};

// curl through v2ray's SOCKS port with the outbound; the origin's answer or curl's error.
std::string FetchThrough(const std::string& outbound, bool tls, const std::string& url) {
  const int socksPort = zelk::testing::FreeLoopbackPort();
  V2rayClient v2ray(socksPort, outbound, tls);
  if (!v2ray.Ready()) return "v2ray did not start";
  return Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", socksPort, url)).out;
}

class V2rayInboundTest : public TypedInboundTest {
 protected:
  void SetUp() override {
    TypedInboundTest::SetUp();
    if (IsSkipped()) return;
    if (!zelk::testing::HaveProgram(kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  }
};

TEST_F(V2rayInboundTest, VlessPlainAndOverTLS) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const int plain = zelk::testing::FreeLoopbackPort();
  const int secured = zelk::testing::FreeLoopbackPort();
  Apply(fmt::format("listeners:\n"
                    "  - {{name: vp, type: vless, listen: 127.0.0.1, port: {}, allow-insecure: true, users: [{{username: "
                    "carol, uuid: {}}}]}}\n"
                    "  - name: vt\n    type: vless\n    listen: 127.0.0.1\n    port: {}\n    users: [{{uuid: {}}}]\n"
                    "    certificate: |\n{}    private-key: |\n{}",
                    plain, kUser, secured, kUser, Indented(pair->CertPEM, 6), Indented(pair->KeyPEM, 6)));
  ASSERT_EQ(listener::InboundListeners().size(), 2u);
  for (auto [server, tls] : {std::pair{plain, false}, std::pair{secured, true}}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    EXPECT_EQ(FetchThrough(VlessOutbound(server, kUser), tls, URL("/v")), "origin:/v");
    // An unknown user is closed after its request header.
    EXPECT_NE(FetchThrough(VlessOutbound(server, "00000000-0000-4000-8000-000000000000"), tls, URL("/x")), "origin:/x");
  }
}

TEST_F(V2rayInboundTest, TrojanPlainAndOverTLS) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const int plain = zelk::testing::FreeLoopbackPort();
  const int secured = zelk::testing::FreeLoopbackPort();
  Apply(fmt::format("listeners:\n"
                    "  - {{name: tp, type: trojan, listen: 127.0.0.1, port: {}, allow-insecure: true, users: [{{username: "
                    "dave, password: 'tro jan'}}]}}\n"
                    "  - name: tt\n    type: trojan\n    listen: 127.0.0.1\n    port: {}\n    users: [{{password: 'tro jan'}}]\n"
                    "    certificate: |\n{}    private-key: |\n{}",
                    plain, secured, Indented(pair->CertPEM, 6), Indented(pair->KeyPEM, 6)));
  ASSERT_EQ(listener::InboundListeners().size(), 2u);
  for (auto [server, tls] : {std::pair{plain, false}, std::pair{secured, true}}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    EXPECT_EQ(FetchThrough(TrojanOutbound(server, "tro jan"), tls, URL("/t")), "origin:/t");
    EXPECT_NE(FetchThrough(TrojanOutbound(server, "wrong"), tls, URL("/w")), "origin:/w");
  }
  auto lines = LogLinesOf([&] { Apply("listeners: [{name: t, type: trojan, listen: 127.0.0.1, users: [{password: p}]}]"); });
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l == "Listener t listen err: disallow using Trojan without any "
                "certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config";
  }));
}

TEST_F(V2rayInboundTest, RefusedSettings) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const std::string cert = "    certificate: |\n" + Indented(pair->CertPEM, 6) + "    private-key: |\n" + Indented(pair->KeyPEM, 6);
  const std::string head = std::string("  - name: v\n    type: vless\n    listen: 127.0.0.1\n    users: [{uuid: ") + kUser + "}]\n";
  struct Case {
    std::string extra, error;
  } cases[] = {
      {"", "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config"},
      {"    client-auth-type: require-any\n    allow-insecure: true\n", "client-auth requires certificate"},
      {cert + "    reality-config: {dest: '127.0.0.1:1', server-names: [a], short-id: [''], private-key: "
              "yF4C2bLqw4SxkTMMSAzEjLPNdiZJ1UQyFJ7FRVVWvHc}\n",
       "security modes are mutually exclusive: certificate, reality"},
      {cert + "    ws-path: /ws\n", "ws-path is unavailable in this kernel's vless inbound"},
      {"    allow-insecure: true\n    decryption: mlkem768x25519plus.native.0rtt.x\n",
       "decryption is unavailable in this kernel's vless inbound"},
      {"    allow-insecure: true\n    users: [{uuid: a, flow: xtls-rprx-origin}]\n", "unsupported flow: xtls-rprx-origin"},
  };
  for (const auto& c : cases) {
    std::string doc = "listeners:\n" + head + c.extra;
    if (c.extra.find("    users:") != std::string::npos) doc = "listeners:\n  - name: v\n    type: vless\n    listen: 127.0.0.1\n" + c.extra;
    auto lines = LogLinesOf([&] { Apply(doc); });
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l == "Listener v listen err: " + c.error; }))
        << c.error;
    EXPECT_TRUE(listener::InboundListeners().empty());
  }
}

}  // namespace
}  // namespace zelk::listener::typed
