// The typed Trojan inbound's Shadowsocks layer, with our Trojan outbound (ss-opts) as the
// client over TLS: the origin's answer comes back through both; a client without the layer,
// or with another layer password, gets nothing through.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/adapter/outbound/trojan/trojan.h"
#include "kernel/common/structure/value.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {
namespace {

// GET `path` from the origin through our Trojan outbound built from the YAML entry; the body
// or what failed.
std::string FetchThroughOutbound(Rig& rig, const std::string& entry, int originPort, const std::string& path) {
  auto v = structure::ParseYaml(entry);
  outbound::TrojanOption option;
  if (!v || !v->IsMap() || !structure::ProxyDecoder().Decode(v->AsMap(), &option)) return "bad entry";
  auto proxy = outbound::NewTrojan(std::move(option));
  if (!proxy) return proxy.error().Message();
  auto task = [](std::shared_ptr<outbound::Trojan> t, int port, std::string path) -> netio::Task<std::string> {
    auto m = std::make_shared<api::Metadata>();
    m->NetWork = api::NetWork::TCP;
    m->DstIP = netio::ParseIP("127.0.0.1");
    m->DstPort = static_cast<uint16_t>(port);
    auto c = co_await t->DialContext(Context::Background(), m);
    if (!c) co_return c.error().Message();
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
    if (!co_await (*c)->Write(std::as_bytes(std::span(req)))) co_return "write failed";
    (void)(*c)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    std::string out;
    std::array<std::byte, 4096> b;
    while (out.find("\r\n\r\n") == std::string::npos || out.size() < out.find("\r\n\r\n") + 4 + 7 + path.size()) {
      auto n = co_await (*c)->Read(b);
      if (!n) break;
      out.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    (void)(*c)->Close();
    const size_t body = out.find("\r\n\r\n");
    co_return body == std::string::npos ? "no answer: " + out : out.substr(body + 4);
  };
  return boost::asio::co_spawn(boost::asio::make_strand(rig.Executor()), task(*proxy, originPort, path),
                               boost::asio::use_future)
      .get();
}

TEST_F(TypedInboundTest, TrojanShadowsocksLayerWithOurOutbound) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const int port = zelk::testing::FreeLoopbackPort();
  Apply(fmt::format("listeners:\n  - name: tss\n    type: trojan\n    listen: 127.0.0.1\n    port: {}\n"
                    "    users: [{{password: tro-pass}}]\n    ss-option: {{enabled: true, method: aes-128-gcm, password: ss-pass}}\n"
                    "    certificate: |\n{}    private-key: |\n{}",
                    port, Indented(pair->CertPEM, 6), Indented(pair->KeyPEM, 6)));
  ASSERT_FALSE(AddressOf("tss").empty());
  const std::string head = fmt::format(
      "{{name: t, type: trojan, server: 127.0.0.1, port: {}, password: tro-pass, skip-cert-verify: true, sni: inbound.test", port);
  EXPECT_EQ(FetchThroughOutbound(rig_, head + ", ss-opts: {enabled: true, method: aes-128-gcm, password: ss-pass}}",
                                 origin_.Port(), "/ss-layer"),
            "origin:/ss-layer");
  EXPECT_NE(FetchThroughOutbound(rig_, head + "}", origin_.Port(), "/plain"), "origin:/plain");
  EXPECT_NE(FetchThroughOutbound(rig_, head + ", ss-opts: {enabled: true, method: aes-128-gcm, password: other}}",
                                 origin_.Port(), "/other"),
            "origin:/other");
  // The layer alone allows plain text; without a password it is refused.
  auto lines = LogLinesOf([&] {
    Apply("listeners: [{name: tss, type: trojan, listen: 127.0.0.1, users: [{password: p}], ss-option: {enabled: true}}]");
  });
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l == "Listener tss listen err: empty password"; }));
  Apply("listeners: [{name: tss, type: trojan, listen: 127.0.0.1, users: [{password: p}], ss-option: {enabled: true, password: x}}]");
  EXPECT_FALSE(AddressOf("tss").empty());
}

}  // namespace
}  // namespace zelk::listener::typed
