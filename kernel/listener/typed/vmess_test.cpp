// The typed VMess inbound with Debian's v2ray as the client, over TCP, WebSocket, TLS and mKCP: curl's
// upload and the origin's answer cross v2ray's VMess outbound, our inbound and DIRECT intact;
// UDP crosses them to an echo server; a client with an unknown id gets nothing through and the
// listener keeps serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <filesystem>
#include <fstream>
#include <random>

#include "kernel/component/ca/keypair.h"
#include "kernel/listener/testing/udp_client.h"
#include "kernel/listener/typed/test_support.h"
#include "kernel/listener/typed/v2ray_client.h"

namespace zelk::listener::typed {
namespace {

constexpr const char* kVmessUser = "3b0e8c1a-7d2f-4e6b-9a5c-1f2e3d4c5b6a";

std::string VmessOutbound(int port, const std::string& id, bool mux = false) {
  return R"({"protocol":"vmess",)" + std::string(mux ? R"("mux":{"enabled":true,"concurrency":4},)" : "") +
         R"("settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port) + R"(,"users":[{"id":")" + id +
         R"(","alterId":0,"security":"aes-128-gcm"}]}]})";
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return fmt::format("{:02x}", fmt::join(std::span(md, n), ""));
}

class VmessInboundTest : public TypedInboundTest {
 protected:
  void SetUp() override {
    TypedInboundTest::SetUp();
    if (IsSkipped()) return;
    if (!zelk::testing::HaveProgram(kV2ray)) GTEST_SKIP() << "v2ray is not installed";
    pair_ = ca::NewRandomTLSKeyPair("p256");
    ASSERT_TRUE(pair_);
    std::mt19937 rng(7);
    upload_.resize(512 * 1024);
    for (char& c : upload_) c = static_cast<char>(rng());
    upload_path_ = std::filesystem::temp_directory_path() / ("zelk-vmess-upload-" + std::to_string(::getpid()));
    std::ofstream(upload_path_, std::ios::binary) << upload_;
  }
  void TearDown() override {
    std::filesystem::remove(upload_path_);
    TypedInboundTest::TearDown();
  }
  // A vmess entry on `port` with the extra lines (indented by four).
  std::string Entry(const std::string& name, int port, const std::string& extra = "") const {
    return fmt::format(
        "  - name: {}\n    type: vmess\n    listen: 127.0.0.1\n    port: {}\n"
        "    users: [{{username: erin, uuid: {}}}]\n{}",
        name, port, kVmessUser, extra);
  }
  std::string CertLines() const {
    return "    certificate: |\n" + Indented(pair_->CertPEM, 6) + "    private-key: |\n" + Indented(pair_->KeyPEM, 6);
  }
  // The digests of what came back for the upload and for the origin's 4 MiB body, through
  // v2ray with the stream settings and the id. A transfer that curl gave up on reads as its
  // exit status and how much came, not as a digest that looks like wrong bytes; a loaded
  // machine may take well over curl's usual 5 s for the 4 MiB.
  std::string Exchange(int server, const std::string& stream, const std::string& id, bool mux = false,
                       int limit_s = 60) {
    const int socksPort = zelk::testing::FreeLoopbackPort();
    V2rayClient v2ray(socksPort, VmessOutbound(server, id, mux), stream);
    if (!v2ray.Ready()) return "v2ray did not start";
    const std::string proxy = fmt::format("--max-time {} --socks5-hostname 127.0.0.1:{} ", limit_s, socksPort);
    auto digest = [](const CurlResult& r) {
      return r.status == 0 ? Sha256(r.out) : fmt::format("curl exit {} after {} bytes", r.status, r.out.size());
    };
    auto up = Curl(proxy + "--data-binary @" + upload_path_.string() + " " + URL("/u"));
    auto down = Curl(proxy + URL("/big"));
    return digest(up) + " " + digest(down);
  }
  std::string Expected() const { return Sha256("origin:/u|" + upload_) + " " + Sha256(std::string(4 << 20, 'x')); }
  // The digest of what came back for the upload alone: the lighter exchange of a slower carrier.
  // A loaded machine takes well over curl's usual 5 s for it over mKCP; an upload that cannot
  // get through is given up after `limit_s`.
  std::string Upload(int server, const std::string& stream, const std::string& id, int limit_s = 60) {
    const int socksPort = zelk::testing::FreeLoopbackPort();
    V2rayClient v2ray(socksPort, VmessOutbound(server, id), stream);
    if (!v2ray.Ready()) return "v2ray did not start";
    return Sha256(Curl(fmt::format("--max-time {} --socks5-hostname 127.0.0.1:{} --data-binary @{} {}", limit_s,
                                   socksPort, upload_path_.string(), URL("/u")))
                      .out);
  }

  Result<ca::RandomKeyPair> pair_ = Fail(Error("unset"));
  std::string upload_;
  std::filesystem::path upload_path_;
};

TEST_F(VmessInboundTest, TcpWebSocketAndTLSCarryBytesIntact) {
  const int plain = zelk::testing::FreeLoopbackPort(), ws = zelk::testing::FreeLoopbackPort(),
            tls = zelk::testing::FreeLoopbackPort(), wss = zelk::testing::FreeLoopbackPort();
  Apply("listeners:\n" + Entry("plain", plain) + Entry("ws", ws, "    ws-path: /vm\n") +
        Entry("tls", tls, CertLines()) + Entry("wss", wss, "    ws-path: /vm\n" + CertLines()));
  ASSERT_EQ(listener::InboundListeners().size(), 4u);
  struct Case {
    const char* name;
    int port;
    std::string stream;
  } cases[] = {{"tcp", plain, PlainStream()},
               {"ws", ws, WSStream("/vm")},
               {"tls", tls, TLSStream()},
               {"ws over tls", wss, WSStream("/vm", true)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.port, c.stream, kVmessUser), Expected());
  }
}

// v2ray's mux: both transfers, then UDP, are sessions of multiplexed connections.
TEST_F(VmessInboundTest, MultiplexedSessionsCarryBytesIntact) {
  UDPEcho echo(rig_.Executor());
  const int port = zelk::testing::FreeLoopbackPort();
  Apply("listeners:\n" + Entry("v", port));
  EXPECT_EQ(Exchange(port, PlainStream(), kVmessUser, true), Expected());
  {
    const int socksPort = zelk::testing::FreeLoopbackPort(), udpPort = zelk::testing::FreeLoopbackPort();
    V2rayClient v2ray(socksPort, VmessOutbound(port, kVmessUser, true), PlainStream(),
                      {UDPForwardInbound(udpPort, echo.Port())});
    ASSERT_TRUE(v2ray.Ready());
    // v2ray binds its UDP inbound after it listens on TCP: a datagram sent between is lost.
    ASSERT_TRUE(zelk::testing::WaitUdpBound(udpPort));
    auto reply =
        listener::testing::UDPExchange(*netio::ParseAddrPort("udp", fmt::format("127.0.0.1:{}", udpPort)), "muxed");
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->first, "muxed");
  }
  // v2ray keeps its multiplexed connections open until it ends; their TCP sessions end with
  // them (a UDP flow's entry lives on until its idle time-out).
  auto open = [&] {
    int n = 0;
    rig_.Tunnel()->Manager()->Range([&](const auto& t) {
      if (t->Info()->Metadata->NetWork == api::NetWork::TCP) ++n;
      return true;
    });
    return n;
  };
  for (int i = 0; i < 250 && open() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(open(), 0);
}

TEST_F(VmessInboundTest, UnknownIdGetsNothingAndListenerKeepsServing) {
  const int port = zelk::testing::FreeLoopbackPort();
  Apply("listeners:\n" + Entry("v", port));
  const std::string wrong = Exchange(port, PlainStream(), "00000000-0000-4000-8000-000000000000", false, 5);
  EXPECT_THAT(wrong,
              ::testing::MatchesRegex("curl exit [0-9]+ after [0-9]+ bytes curl exit [0-9]+ after [0-9]+ bytes"));
  // A prober that sends junk is closed without a byte.
  RawClient junk(static_cast<uint16_t>(port));
  junk.Send(std::string(64, 'j'));
  bool closed = false;
  EXPECT_EQ(junk.ReadToEnd(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(Exchange(port, PlainStream(), kVmessUser), Expected());
}

// Half-open connections (a few bytes of a header, then silence) hold the inbound's tasks but
// not its accept loop: a real client is served while they stay open.
TEST_F(VmessInboundTest, HalfOpenConnectionsDoNotStopServing) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
  // Two descriptors per connection in this process (ours and the accepted one), and room for
  // the rest of the test.
  const size_t count = std::min<size_t>(5000, (lim.rlim_cur - 512) / 2);
  const int port = zelk::testing::FreeLoopbackPort();
  Apply("listeners:\n" + Entry("v", port));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
    (void)::send(fd, "half-open", 9, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  EXPECT_EQ(Exchange(port, PlainStream(), kVmessUser), Expected()) << count << " half-open connections";
  for (int fd : fds) ::close(fd);
}

TEST_F(VmessInboundTest, UDPReachesTheEchoServer) {
  UDPEcho echo(rig_.Executor());
  const int port = zelk::testing::FreeLoopbackPort();
  Apply("listeners:\n" + Entry("v", port));
  const int socksPort = zelk::testing::FreeLoopbackPort(), udpPort = zelk::testing::FreeLoopbackPort();
  V2rayClient v2ray(socksPort, VmessOutbound(port, kVmessUser), PlainStream(),
                    {UDPForwardInbound(udpPort, echo.Port())});
  ASSERT_TRUE(v2ray.Ready());
  // v2ray binds its UDP inbound after it listens on TCP: a datagram sent between is lost.
  ASSERT_TRUE(zelk::testing::WaitUdpBound(udpPort));
  const auto to = *netio::ParseAddrPort("udp", fmt::format("127.0.0.1:{}", udpPort));
  for (const char* text : {"first datagram", "second datagram"}) {
    auto reply = listener::testing::UDPExchange(to, text);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->first, text);
  }
}

// v2ray's mKCP settings for the stream: the seed and header disguise, optionally under TLS.
std::string KCPStream(const std::string& header, const std::string& seed, bool tls) {
  return R"({"network":"kcp","kcpSettings":{"tti":20,"uplinkCapacity":100,"downlinkCapacity":100,"header":{"type":")" +
         header + R"("})" + (seed.empty() ? "" : R"(,"seed":")" + seed + R"(")") + "}" +
         (tls ? R"(,"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"inbound.test"}})" : "}");
}

TEST_F(VmessInboundTest, V2rayOverMKCP) {
  const std::string kFastKCP = "uplink-capacity: 100, downlink-capacity: 100";
  struct Case {
    const char* name;
    std::string entry, stream;
  } cases[] = {
      {"plain", "    mkcp-config: {enable: true, tti: 20, " + kFastKCP + "}\n", KCPStream("none", "", false)},
      {"seed and wechat-video",
       "    mkcp-config: {enable: true, " + kFastKCP + ", seed: kcp-seed, header: wechat-video}\n",
       KCPStream("wechat-video", "kcp-seed", false)},
      {"srtp under tls", "    mkcp-config: {enable: true, " + kFastKCP + ", header: srtp}\n" + CertLines(),
       KCPStream("srtp", "", true)},
      // A receive window of 15 segments, which the upload's unread segments shut and reading
      // opens again many times over.
      {"small receive window", "    mkcp-config: {enable: true, tti: 20, uplink-capacity: 100, downlink-capacity: 1}\n",
       KCPStream("none", "", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply("listeners:\n" + Entry("kcp", port, c.entry));
    ASSERT_EQ(AddressOf("kcp"), fmt::format("127.0.0.1:{}", port));
    EXPECT_EQ(Upload(port, c.stream, kVmessUser), Sha256("origin:/u|" + upload_));
    // Another seed's datagrams are not authentic: nothing comes through.
    if (!std::string(c.name).starts_with("seed")) continue;
    EXPECT_NE(Upload(port, KCPStream("wechat-video", "other-seed", false), kVmessUser, 5),
              Sha256("origin:/u|" + upload_));
  }
}

TEST_F(VmessInboundTest, RefusedSettings) {
  struct Case {
    std::string extra, error;
  } cases[] = {
      {"    mkcp-config: {enable: true}\n    mekya-config: {enable: true}\n", "mkcp-config is unavailable in mekya"},
      {"    mekya-config: {enable: true}\n    ws-path: /ws\n", "ws and grpc are unavailable in mekya"},
      {"    mekya-config: {enable: true}\n    grpc-service-name: g\n", "ws and grpc are unavailable in mekya"},
      {"    mkcp-config: {enable: true}\n    shadow-tls: {enable: true, version: 3, users: [{name: a, password: p}], "
       "handshake: {dest: '127.0.0.1:1'}}\n",
       "ShadowTLS only supports TCP transports"},
      {"    mkcp-config: {enable: true}\n    res-tls: {enable: true, dest: '127.0.0.1:1', password: p}\n",
       "Restls only supports TCP transports"},
      {"    mkcp-config: {enable: true}\n    jls-config: {enable: true, users: [{username: a, password: p}], dest: "
       "'127.0.0.1:1'}\n",
       "JLS only supports TCP transports"},
      {"    shadow-tls: {enable: true, password: p}\n", "shadow-tls: unknown protocol version: 0"},
      {"    client-auth-type: require-any\n", "client-auth requires certificate"},
      {CertLines() + "    reality-config: {dest: '127.0.0.1:1', server-names: [a], short-id: [''], private-key: "
                     "yF4C2bLqw4SxkTMMSAzEjLPNdiZJ1UQyFJ7FRVVWvHc}\n",
       "security modes are mutually exclusive: certificate, reality"},
  };
  for (const auto& c : cases) {
    auto lines = LogLinesOf([&] { Apply("listeners:\n" + Entry("v", 0, c.extra)); });
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l == "Listener v listen err: " + c.error;
    })) << c.error;
    EXPECT_TRUE(listener::InboundListeners().empty());
  }
}

}  // namespace
}  // namespace zelk::listener::typed
