// The VMess outbound through the real core: curl's request from the mixed port and a DNS
// question over SOCKS5 UDP cross v2ray's VMess inbound (with and without alter ids, over TCP,
// WebSocket, TLS and HTTP/2) to a local origin and a dnsmasq.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/transport/vmess/codec/test_support.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

// One row describes both ends of a connection. The transport, path and TLS use in `stream` must
// agree with those in `keys`, since nothing here derives one from the other.
struct VmessE2ECase {
  const char* name;
  int alter_id;
  std::string stream;  // v2ray's streamSettings ("" for TCP); "{tls}" stands for its TLS settings
  std::string keys;    // our entry's keys beyond server, user and alterId
};

// The origin, dnsmasq and certificate files are shared, while each row starts its own v2ray and
// its own core, because the inbound's settings change with the row.
TEST(VmessEndToEnd, CurlAndDnsThroughV2rayInbound) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  if (!HaveProgram(vmess::codec::testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/vmess-e2e.test/10.7.6.5"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through vmess");
  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray-vmess-e2e");
  // Two JSON members without outer braces, made to sit inside a row's object:
  // {"network":"tcp",{tls}} becomes {"network":"tcp","security":"tls","tlsSettings":{...}}. The
  // row is not valid JSON until this is put in.
  const std::string tls = R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert +
                          R"(","keyFile":")" + key + R"("}]})";
  const std::string ourTls = ", tls: true, servername: example.test, skip-cert-verify: true";
  const VmessE2ECase cases[] = {
      {"tcp", 0, "", ""},
      {"tcp with alter ids", 2, "", ""},
      {"websocket", 0, R"({"network":"ws","wsSettings":{"path":"/vmess-ws"}})",
       ", network: ws, ws-opts: {path: /vmess-ws}"},
      {"tls", 0, R"({"network":"tcp",{tls}})", ourTls},
      {"websocket in tls with alter ids", 2, R"({"network":"ws","wsSettings":{"path":"/vmess-ws"},{tls}})",
       ourTls + ", network: ws, ws-opts: {path: /vmess-ws}"},
      {"http/2", 0, R"({"network":"h2","httpSettings":{"path":"/vmess-h2","host":["example.test"]},{tls}})",
       ourTls + ", network: h2, h2-opts: {host: [example.test], path: /vmess-h2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = c.stream;
    // The 5 is the length of "{tls}". Only the first occurrence is replaced, so a row may hold the
    // marker once; rows without it pass through unchanged.
    if (auto at = stream.find("{tls}"); at != std::string::npos) stream.replace(at, 5, tls);
    const int port = FreeLoopbackPort();
    // Declared before the core session, so at the end of each round the core is destroyed first
    // and v2ray after it.
    vmess::codec::testing::V2rayPeer server(R"({"log":{"loglevel":"none"},"inbounds":[)" +
                                                vmess::codec::testing::V2rayVmessInbound(port, c.alter_id, stream) +
                                                R"(],"outbounds":[{"protocol":"freedom"}]})",
                                            {port});
    ASSERT_TRUE(server.Ready());
    CoreSession s;
    const int mixed = FreeLoopbackPort();
    // The alterId is the same number the inbound was given, 0 or 2, so both ends agree on it.
    s.WriteConfig(OneProxyConfig(mixed, "{name: vm, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) +
                                            ", uuid: " + vmess::codec::testing::kUserID + ", alterId: " +
                                            std::to_string(c.alter_id) + ", cipher: auto, udp: true" + c.keys + "}"));
    // A failed ASSERT leaves the whole test, so later rows do not run; the EXPECT checks below let
    // the loop go on.
    ASSERT_EQ(s.InitAndSetup(), "");
    ASSERT_EQ(s.Result("startListener"), true);
    CurlResult r = CurlThroughProxy(origin.URL(), mixed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "through vmess");
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "vmess-e2e.test"), "10.7.6.5");
  }
}

}  // namespace
}  // namespace zelk::testing
