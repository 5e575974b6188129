// The VMess outbound against v2ray 4.34's VMess inbound: AEAD and alter-id users over TCP,
// TLS (a certificate of the test's own CA), WebSocket with and without TLS, HTTP/2 and mKCP
// (with and without TLS); a TCP echo through each, UDP as plain UDP and as XUDP.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace zelk::outbound {
namespace {

using trojantest::MetadataTo;

// The whole YAML text is put into the parse error, since the callers here assemble it from pieces.
Result<std::shared_ptr<Vmess>> VmessFromYaml(const std::string& yaml) {
  auto v = structure::ParseYaml(yaml);
  if (!v || !v->IsMap()) return Fail(Error("bad yaml: " + yaml));
  VmessOption option;
  if (auto r = structure::ProxyDecoder().Decode(v->AsMap(), &option); !r) return Fail(std::move(r.error()));
  return NewVmess(std::move(option));
}

// Builds v2ray's streamSettings with a certificate for the given network. The extra text is
// spliced in after the tlsSettings object, so it must be empty or begin with a comma, as in
// ,"wsSettings":{...}. The client entries that use it do not skip verification, so they need
// servername example.test.
std::string TlsStream(const std::string& network, const std::string& extra) {
  auto& pki = trojantest::TrustedPki();
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray-vmess");
  return R"({"network":")" + network + R"(","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
         cert + R"(","keyFile":")" + key + R"("}]})" + extra + "}";
}

// Writes the whole message before reading any of it, then expects the same bytes back. A failed
// dial is reported with its own message and ends the check early.
netio::Task<void> ExpectVmessTcpEcho(std::shared_ptr<Vmess> v) {
  auto target = co_await trojantest::StartEchoTarget();
  auto conn = co_await v->DialContext(Context::Background(), MetadataTo(target->LocalAddr(), api::NetWork::TCP));
  if (!conn) {
    ADD_FAILURE() << conn.error().Message();
    co_return;
  }
  std::string msg(70000, 'q');
  // The letters run from a to z and start again, so index 27 holds b. Unlike a constant fill, this
  // exposes bytes that arrive out of place.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
  CO_ASSERT_TRUE(co_await (*conn)->Write(std::as_bytes(std::span(msg))));
  std::string back(msg.size(), '\0');
  auto r = co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back)));
  // Reported without stopping, so the comparison below still runs and shows how much of the
  // zero-filled buffer was overwritten.
  if (!r) ADD_FAILURE() << r.error().Message();
  EXPECT_EQ(back, msg);
  (void)(*conn)->Close();
  (void)target->Close();
}

// Sends two datagrams over one packet connection and waits for each echo before the next is sent.
netio::Task<void> ExpectVmessUdpEcho(std::shared_ptr<Vmess> v) {
  auto target = co_await trojantest::StartUdpEchoTarget();
  auto pc = co_await v->ListenPacketContext(Context::Background(), MetadataTo(target->LocalAddr(), api::NetWork::UDP));
  CO_ASSERT_TRUE(pc);
  for (int i = 0; i < 2; ++i) {
    // The sizes are 1200 and 1201, so a repeated echo of the first datagram fails the length check
    // of the second round.
    std::vector<std::byte> dgram(1200 + size_t(i), std::byte(0x3C + i));
    CO_ASSERT_TRUE(co_await (*pc)->WriteTo(dgram, target->LocalAddr()));
    std::vector<std::byte> buf(4096);
    auto in = co_await (*pc)->ReadFrom(buf);
    if (!in) {
      ADD_FAILURE() << in.error().Message();
      co_return;
    }
    EXPECT_EQ(in->n, dgram.size());
    // The sender must be the echo target itself, not the VMess server the packets travel through.
    EXPECT_EQ(in->from.String(), target->LocalAddr().String());
  }
  (void)(*pc)->Close();
  (void)target->Close();
}

// One pairing of a v2ray inbound with our entry. The stream and extra settings describe the same
// transport from either end and have to agree on path, header, seed and the like.
struct PeerCase {
  const char* name;
  int alter_id;
  std::string stream;  // v2ray's streamSettings ("" for TCP)
  std::string extra;   // our entry's keys
  bool udp = false;    // the inbound listens on UDP (mKCP)
};

// Each case gets fresh ports, a v2ray process of its own and a new adapter. An assertion that
// fails here returns from this function, so the remaining cases are not run.
void RunPeerCases(const std::vector<PeerCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = zelk::testing::FreeLoopbackPort();
    // A UDP port cannot be probed: a second inbound on TCP tells when v2ray is up.
    int ready = c.udp ? zelk::testing::FreeLoopbackPort() : port;
    // The case's inbound comes first. For mKCP the second one, which has no stream settings and so
    // listens on TCP, exists only to be probed; no test traffic goes to it.
    std::string inbounds = vmess::codec::testing::V2rayVmessInbound(port, c.alter_id, c.stream);
    if (c.udp) inbounds += "," + vmess::codec::testing::V2rayVmessInbound(ready, c.alter_id);
    vmess::codec::testing::V2rayPeer server(
        R"({"log":{"loglevel":"none"},"inbounds":[)" + inbounds + R"(],"outbounds":[{"protocol":"freedom"}]})",
        {ready});
    ASSERT_TRUE(server.Ready());
    auto v = VmessFromYaml("{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " +
                           vmess::codec::testing::kUserID + ", alterId: " + std::to_string(c.alter_id) + c.extra + "}");
    ASSERT_TRUE(v) << v.error().Message();
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      co_await ExpectVmessTcpEcho(*v);
      // The adapter's own answer decides whether UDP is tried, not the udp flag of the case, which
      // concerns the socket the inbound listens on.
      if ((*v)->SupportUDP()) co_await ExpectVmessUdpEcho(*v);
    });
  }
}

TEST(VmessOutboundPeer, V2rayInboundOverTcpAndWebsocket) {
  if (!zelk::testing::HaveProgram(vmess::codec::testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  // Alter id 0 selects an AEAD user and 4 a user with alter ids; the same number goes to both
  // v2ray and our entry.
  RunPeerCases({
      {"tcp", 0, "", ", cipher: auto, udp: true"},
      {"tcp alter ids", 4, "", ", cipher: chacha20-poly1305, udp: true, packet-encoding: xudp"},
      {"ws", 0, R"({"network":"ws","wsSettings":{"path":"/vmess-ws"}})",
       ", cipher: none, network: ws, ws-opts: {path: /vmess-ws, headers: {Host: example.test}}, udp: true"},
  });
}

TEST(VmessOutboundPeer, V2rayInboundOverTlsAndWebsocketTls) {
  if (!zelk::testing::HaveProgram(vmess::codec::testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  // XUDP is asked for here with xudp: true, where the alter-id case over plain TCP uses
  // packet-encoding: xudp, so both spellings are covered.
  RunPeerCases({
      {"tls", 0, TlsStream("tcp", ""),
       ", cipher: aes-128-gcm, tls: true, servername: example.test, udp: true, xudp: true"},
      {"ws tls", 4, TlsStream("ws", R"(,"wsSettings":{"path":"/vmess-ws"})"),
       ", cipher: aes-128-gcm, tls: true, network: ws, ws-opts: {path: /vmess-ws}, servername: example.test, "
       "global-padding: true"},
  });
}

TEST(VmessOutboundPeer, V2rayInboundOverH2) {
  if (!zelk::testing::HaveProgram(vmess::codec::testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  // The path and host appear on both sides and must be changed together.
  RunPeerCases({
      {"h2", 0, TlsStream("h2", R"(,"httpSettings":{"path":"/vmess-h2","host":["example.test"]})"),
       ", cipher: chacha20-poly1305, tls: true, network: h2, servername: example.test, h2-opts: {host: [example.test], "
       "path: /vmess-h2}, udp: true, xudp: true"},
  });
}

TEST(VmessOutboundPeer, V2rayInboundOverMkcp) {
  if (!zelk::testing::HaveProgram(vmess::codec::testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  // The final true makes RunPeerCases add the TCP inbound it probes. The first case sets no mKCP
  // options at either end, so it also checks that both sides' defaults fit together. The network
  // name is given both as kcp and as mkcp.
  RunPeerCases({
      {"kcp", 0, R"({"network":"kcp"})", ", cipher: auto, network: kcp, udp: true", true},
      {"mkcp wechat-video seed", 0,
       R"({"network":"kcp","kcpSettings":{"header":{"type":"wechat-video"},"seed":"kcp seed"}})",
       ", cipher: aes-128-gcm, network: mkcp, mkcp-opts: {header: wechat-video, seed: kcp seed}, udp: true, xudp: true",
       true},
      {"kcp tls dtls", 4, TlsStream("kcp", R"(,"kcpSettings":{"header":{"type":"dtls"},"tti":20})"),
       ", cipher: chacha20-poly1305, network: kcp, tls: true, servername: example.test, mkcp-opts: {header: dtls, tti: "
       "20}",
       true},
  });
}

// Nothing listens on the port, so the dial has to fail. The adapter itself still builds, even with
// a uuid that is not in UUID form.
TEST(VmessOutboundPeer, DeadServerReadsAsConnectError) {
  int port = zelk::testing::FreeLoopbackPort();
  auto v = VmessFromYaml("{name: v, server: 127.0.0.1, port: " + std::to_string(port) +
                         ", uuid: x, alterId: 0, cipher: auto}");
  ASSERT_TRUE(v);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto conn = co_await (*v)->DialContext(Context::Background(),
                                           MetadataTo(*netio::ParseAddrPort("tcp", "127.0.0.1:80"), api::NetWork::TCP));
    CO_ASSERT_FALSE(conn);
    // A search allowed to match only at position 0 is a test for a prefix. The text after it comes
    // from the failed connect and can differ between systems, so it is printed but not compared.
    EXPECT_EQ(conn.error().Message().rfind("127.0.0.1:" + std::to_string(port) + " connect error: ", 0), 0u)
        << conn.error().Message();
  });
}

}  // namespace
}  // namespace zelk::outbound
