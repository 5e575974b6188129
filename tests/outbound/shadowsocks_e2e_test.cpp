// The Shadowsocks outbound in the real core: curl's request through the mixed port to a local
// origin via shadowsocks-libev's ss-server (AEAD and stream ciphers), directly and behind
// simple-obfs's obfs-server, and a DNS question over SOCKS5 UDP through ss-server's UDP relay
// to a dnsmasq.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

constexpr const char* kSsE2eServer = "/usr/bin/ss-server";
constexpr const char* kObfsE2eServer = "/usr/bin/obfs-server";
constexpr const char* kSsE2ePassword = "e2e-shadowsocks-password";

std::string SsEntry(int port, const std::string& cipher, const std::string& extra = "") {
  return "{name: ss-e2e, type: ss, server: 127.0.0.1, port: " + std::to_string(port) + ", cipher: " + cipher +
         ", password: " + kSsE2ePassword + ", udp: true" + extra + "}";
}

// A core whose one rule sends everything to `entry`, with its mixed port listening.
class SsE2eCore {
 public:
  explicit SsE2eCore(const std::string& entry) : mixed_(FreeLoopbackPort()) {
    session_.WriteConfig(OneProxyConfig(mixed_, entry));
    ok_ = session_.InitAndSetup().empty() && session_.Result("startListener") == true;
  }
  bool Ok() const { return ok_; }
  int Mixed() const { return mixed_; }

 private:
  int mixed_;
  CoreSession session_;
  bool ok_ = false;
};

TEST(ShadowsocksE2e, CurlAndDnsThroughSsServer) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!HaveProgram(kSsE2eServer)) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/ss-e2e.test/10.11.12.13"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through shadowsocks");
  // AEAD and the legacy stream ciphers (block and stream modes).
  for (std::string cipher : {"aes-256-gcm", "aes-128-cfb", "chacha20-ietf"}) {
    SCOPED_TRACE(cipher);
    const int ssPort = FreeLoopbackPort();
    PeerProcess ss(
        {kSsE2eServer, "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", kSsE2ePassword, "-m", cipher, "-u"});
    // The DNS question goes over ss-server's UDP relay, which it binds after its TCP port accepts.
    ASSERT_TRUE(ss.Started() && WaitTcpListening(ssPort) && WaitUdpBound(ssPort));

    SsE2eCore core(SsEntry(ssPort, cipher));
    ASSERT_TRUE(core.Ok());
    const int before = origin.Requests();
    CurlResult r = CurlThroughProxy(origin.URL(), core.Mixed());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "through shadowsocks");
    EXPECT_EQ(origin.Requests(), before + 1);
    EXPECT_EQ(DnsThroughSocks(core.Mixed(), dnsmasq.Port(), "ss-e2e.test"), "10.11.12.13");
  }
}

TEST(ShadowsocksE2e, CurlThroughObfsServer) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!HaveProgram(kSsE2eServer) || !HaveProgram(kObfsE2eServer))
    GTEST_SKIP() << "ss-server or obfs-server (shadowsocks-libev, simple-obfs) is not installed";
  OriginServer origin("through simple-obfs");
  const int ssPort = FreeLoopbackPort();
  PeerProcess ss({kSsE2eServer, "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", kSsE2ePassword, "-m",
                  "chacha20-ietf-poly1305"});
  ASSERT_TRUE(ss.Started() && WaitTcpListening(ssPort));
  for (std::string mode : {"http", "tls"}) {
    const int obfsPort = FreeLoopbackPort();
    PeerProcess obfs({kObfsE2eServer, "-s", "127.0.0.1", "-p", std::to_string(obfsPort), "--obfs", mode, "-r",
                      "127.0.0.1:" + std::to_string(ssPort)});
    ASSERT_TRUE(obfs.Started() && WaitTcpListening(obfsPort));
    SsE2eCore core(SsEntry(obfsPort, "chacha20-ietf-poly1305",
                           ", plugin: obfs, plugin-opts: {mode: " + mode + ", host: cdn.e2e.test}"));
    ASSERT_TRUE(core.Ok()) << mode;
    CurlResult r = CurlThroughProxy(origin.URL(), core.Mixed());
    EXPECT_EQ(r.status, 0) << mode;
    EXPECT_EQ(r.body, "through simple-obfs") << mode;
  }
}

}  // namespace
}  // namespace zelk::testing
