// Vision end to end: our VLESS client with the flow "xtls-rprx-vision" and our server side,
// over our outer TLS 1.3 (or the VLESS encryption records), carrying an inner TLS 1.3
// connection. Once the inner handshake is
// through, both directions of both ends go direct: the inner records travel on the raw TCP
// connection beneath the outer TLS, and the data arrives intact.
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/vless/client.h"
#include "kernel/transport/vless/encryption/test_support.h"
#include "kernel/transport/vless/server.h"
#include "kernel/transport/vless/vision/conn.h"

namespace zelk::vless {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

utils::UUID VisionID() { return *utils::UUID::FromString("b831381d-6324-4d53-ad4f-8cda48b30811"); }

netio::Task<Result<std::shared_ptr<tls::Conn>>> TLSClient(netio::ConnPtr raw, std::shared_ptr<ca::TLSConfig> cfg) {
  co_return co_await tls::Client(std::move(raw), cfg, std::move(*tls::StandardClientHello(*cfg)));
}

netio::Task<Result<std::shared_ptr<tls::Conn>>> TLSServer(netio::ConnPtr raw, std::shared_ptr<tls::ServerConfig> cfg) {
  co_return co_await tls::Server(std::move(raw), cfg);
}

// The server half: the request, the Vision layer, the inner TLS server, then an echo of
// `n` bytes.
netio::Task<Result<netio::ConnPtr>> ServeVision(netio::ConnPtr outer, std::shared_ptr<tls::ServerConfig> inner_cfg,
                                                std::shared_ptr<netio::ConnPtr> vision_out) {
  auto req = co_await ReadRequest(outer, [](const utils::UUID& id) { return id == VisionID(); });
  if (!req) co_return Fail(req.error());
  auto v = NewServerConn(outer, *req);
  if (!v) co_return Fail(v.error());
  *vision_out = *v;
  auto inner = co_await tls::Server(*v, inner_cfg);
  if (!inner) co_return Fail(inner.error());
  co_return netio::ConnPtr(*inner);
}

// The inner TLS over Vision over the outer pair (client end, server end) on raw TCP (a, b).
netio::Task<void> InnerTLSGoesDirect(tls::testing::TestPki& pki, std::shared_ptr<tls::ServerConfig> server_cfg,
                                     netio::ConnPtr outer_c, netio::ConnPtr outer_s, netio::ConnPtr a,
                                     netio::ConnPtr b) {
  Client client(VisionID(), Addons{.Flow = std::string(XRV), .Seed = {}});
  auto dst = *DstAddrFromSocks(*socks5::ParseAddr("example.test:443"), false);
  auto cv = client.StreamConn(outer_c, dst);
  CO_ASSERT_TRUE(cv);
  auto sv = std::make_shared<netio::ConnPtr>();
  auto [inner_c, inner_s] = co_await (TLSClient(*cv, pki.Config()) && ServeVision(outer_s, server_cfg, sv));
  CO_ASSERT_TRUE(inner_c);
  CO_ASSERT_TRUE(inner_s);

  std::string msg(20000, 'v');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('a' + i % 26);
  for (int round = 0; round < 3; ++round) {
    CO_ASSERT_TRUE(co_await (*inner_c)->Write(std::as_bytes(std::span(msg))));
    std::string got(msg.size(), '\0');
    CO_ASSERT_TRUE(co_await netio::ReadFull(**inner_s, std::as_writable_bytes(std::span(got))));
    EXPECT_EQ(got, msg);
    CO_ASSERT_TRUE(co_await (*inner_s)->Write(std::as_bytes(std::span(got))));
    std::string back(msg.size(), '\0');
    CO_ASSERT_TRUE(co_await netio::ReadFull(**inner_c, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, msg);
  }
  for (const auto& [side, conn, raw] : {std::tuple{"client", *cv, a}, std::tuple{"server", *sv, b}}) {
    auto* v = dynamic_cast<vision::Conn*>(conn.get());
    CO_ASSERT_TRUE(v != nullptr);
    EXPECT_TRUE(v->WriterReplaceable()) << side;
    EXPECT_TRUE(v->ReaderReplaceable()) << side;
    EXPECT_EQ(v->Upstream(), raw) << side;
    EXPECT_TRUE(v->Traffic().enable_xtls) << side;
  }
}

std::shared_ptr<tls::ServerConfig> ServerConfig(tls::testing::TestPki& pki) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  return cfg;
}

TEST(VlessVision, InnerTLSGoesDirectOverTLS) {
  tls::testing::TestPki pki;
  auto server_cfg = ServerConfig(pki);
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto [outer_c, outer_s] = co_await (TLSClient(a, pki.Config()) && TLSServer(b, server_cfg));
    CO_ASSERT_TRUE(outer_c && outer_s);
    co_await InnerTLSGoesDirect(pki, server_cfg, *outer_c, *outer_s, a, b);
  });
}

TEST(VlessVision, InnerTLSGoesDirectOverTheEncryptionRecords) {
  tls::testing::TestPki pki;
  auto server_cfg = ServerConfig(pki);
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    co_await InnerTLSGoesDirect(pki, server_cfg, encryption::testsupport::Keyed(a, true),
                                encryption::testsupport::Keyed(b, false), a, b);
  });
}

}  // namespace
}  // namespace zelk::vless
