// Our outbound against shadowsocks-libev's ss-server, directly and behind simple-obfs's
// obfs-server: TCP and UDP for AEAD and stream methods.
#include "kernel/adapter/outbound/shadowsocks/test_support.h"

namespace zelk::outbound::shadowsocks {
namespace {

using namespace sstest;  // NOLINT: test helpers

// The parameter is the Shadowsocks method, used for the server and the adapter alike, as both must
// agree on it.
class SsServerPeer : public ::testing::TestWithParam<const char*> {};

TEST_P(SsServerPeer, TcpAndUdpThroughSsServer) {
  if (!zelk::testing::HaveProgram(kSsServer)) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  auto server = StartSsServer(GetParam());
  ASSERT_TRUE(server->Ready());
  auto ss = Adapter(server->Port(), GetParam());
  // An AEAD chunk carries at most 16383 bytes, so 70000 bytes need at least five chunks and test
  // more than the first one.
  ExpectTcpRoundTrip(ss, 70000);
  ExpectUdpRoundTrip(ss);
}

INSTANTIATE_TEST_SUITE_P(Methods, SsServerPeer,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305", "aes-128-cfb", "aes-256-ctr", "chacha20-ietf",
                                           "rc4-md5"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "aes-128-gcm" becomes "aes_128_gcm".
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// A host-named destination goes to the server as the name, which ss-server resolves itself.
TEST(SsServerPeerHost, HostNameDestination) {
  if (!zelk::testing::HaveProgram(kSsServer)) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  auto server = StartSsServer("aes-128-gcm");
  ASSERT_TRUE(server->Ready());
  // The third argument replaces the destination's IP with a name.
  ExpectTcpRoundTrip(Adapter(server->Port(), "aes-128-gcm"), 5000, "localhost");
}

// The parameter is the obfs mode, given to obfs-server and to the plugin options.
class ObfsServerPeer : public ::testing::TestWithParam<const char*> {};

TEST_P(ObfsServerPeer, TcpThroughObfsServer) {
  if (!zelk::testing::HaveProgram(kSsServer) || !zelk::testing::HaveProgram(kObfsServer))
    GTEST_SKIP() << "ss-server or obfs-server (shadowsocks-libev, simple-obfs) is not installed";
  auto server = StartSsServer("chacha20-ietf-poly1305");
  ASSERT_TRUE(server->Ready());
  // Needs ss-server's port to forward to, so it starts second.
  auto obfs = StartObfsServer(GetParam(), server->Port());
  ASSERT_TRUE(obfs->Ready());
  // Dials obfs-server, while the cipher is still the one of the ss-server behind it.
  auto ss =
      Adapter(obfs->Port(), "chacha20-ietf-poly1305",
              std::string(R"(,"plugin":"obfs","plugin-opts":{"mode":")") + GetParam() + R"(","host":"cdn.test"})");
  ExpectTcpRoundTrip(ss, 70000);
  // A tiny payload after the large one, both through the same adapter, covers a transfer that fits
  // in a single small write.
  ExpectTcpRoundTrip(ss, 10);
}

// These are the two modes BuildPlugin accepts for "obfs".
INSTANTIATE_TEST_SUITE_P(Modes, ObfsServerPeer, ::testing::Values("http", "tls"));

}  // namespace
}  // namespace zelk::outbound::shadowsocks
