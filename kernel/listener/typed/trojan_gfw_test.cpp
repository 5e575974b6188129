// The typed Trojan inbound with Debian's trojan (trojan-gfw) as the client: its SOCKS port
// carries curl's upload and the origin's answer through our inbound over TLS intact; a client
// with a wrong password gets nothing through and the listener keeps serving.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "kernel/common/testing/proxy_peers.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {
namespace {

constexpr const char* kTrojan = "/usr/bin/trojan";

class TrojanGfwClient : public zelk::testing::ConfiguredPeer {
 public:
  TrojanGfwClient(int socksPort, int server, const std::string& password)
      : ConfiguredPeer("zelk-trojan-client", socksPort) {
    std::ofstream(dir_.File("client.json"))
        << R"({"run_type":"client","local_addr":"127.0.0.1","local_port":)" << socksPort
        << R"(,"remote_addr":"127.0.0.1","remote_port":)" << server << R"(,"password":[")" << password
        << R"("],"log_level":5,"ssl":{"verify":false,"verify_hostname":false,"sni":"inbound.test","alpn":["http/1.1"]}})";
    Start({kTrojan, "-c", dir_.File("client.json")});
  }
};

class TrojanGfwTest : public TypedInboundTest {
 protected:
  void SetUp() override {
    TypedInboundTest::SetUp();
    if (IsSkipped()) return;
    if (!zelk::testing::HaveProgram(kTrojan)) GTEST_SKIP() << "trojan is not installed";
  }
  // The origin's answer to an upload of `body` through trojan-gfw with the password.
  std::string Upload(int server, const std::string& password, const std::string& body) {
    const int socksPort = zelk::testing::FreeLoopbackPort();
    TrojanGfwClient client(socksPort, server, password);
    if (!client.Ready()) return "trojan did not start";
    const auto path = std::filesystem::temp_directory_path() / ("zelk-trojan-upload-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << body;
    auto r =
        Curl(fmt::format("--socks5-hostname 127.0.0.1:{} --data-binary @{} {}", socksPort, path.string(), URL("/g")));
    std::filesystem::remove(path);
    return r.out;
  }
};

TEST_F(TrojanGfwTest, CarriesBytesIntactAndRefusesWrongPassword) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const int port = zelk::testing::FreeLoopbackPort();
  Apply(
      fmt::format("listeners:\n  - name: t\n    type: trojan\n    listen: 127.0.0.1\n    port: {}\n"
                  "    users: [{{username: gfw, password: secret-pass}}]\n    certificate: |\n{}    private-key: |\n{}",
                  port, Indented(pair->CertPEM, 6), Indented(pair->KeyPEM, 6)));
  ASSERT_EQ(listener::InboundListeners().size(), 1u);
  std::string body(300 * 1024, '\0');
  std::mt19937 rng(11);
  for (char& c : body) c = static_cast<char>(rng());
  EXPECT_TRUE(Upload(port, "secret-pass", body) == "origin:/g|" + body);
  EXPECT_NE(Upload(port, "wrong-pass", "w").rfind("origin:", 0), 0u);
  EXPECT_TRUE(Upload(port, "secret-pass", body) == "origin:/g|" + body);
}

}  // namespace
}  // namespace zelk::listener::typed
