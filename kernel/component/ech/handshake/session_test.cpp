#include "kernel/component/ech/handshake/session.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/ech/generate.h"
#include "kernel/component/ech/handshake/hello.h"
#include "kernel/component/tls/engine/test_pki.h"

namespace zelk::ech::handshake {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// What each side's handshake gave: its error, or the server name it settled on. The
// connections themselves end inside the run, with the loop they belong to.
struct Outcome {
  Result<std::string> client = Fail(Error("not run"));
  Result<std::string> server = Fail(Error("not run"));
};

Result<std::string> NameOf(const Result<std::shared_ptr<tls::Conn>>& r) {
  if (!r) return Fail(r.error());
  return (*r)->State().server_name;
}

// One handshake between the ECH client and server over loopback, and a few bytes each way
// when both ends succeed.
Outcome Handshake(std::shared_ptr<const ClientConfig> client, ServerSettings server,
                  std::shared_ptr<tls::Bytes> retry = nullptr) {
  Outcome out;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    Result<std::shared_ptr<tls::Conn>> sc = Fail(Error("not run")), cc = Fail(Error("not run"));
    auto serve = [&, b = b]() -> netio::Task<void> {
      sc = co_await Server(b, server);
      if (!sc) (void)b->Close();
    };
    auto shake = [&, a = a]() -> netio::Task<void> {
      cc = co_await Client(a, client, retry);
      if (!cc) (void)a->Close();
    };
    co_await (serve() && shake());
    out.client = NameOf(cc);
    out.server = NameOf(sc);
    if (cc && sc) {
      const std::string hello = "ping";
      auto w = co_await (*cc)->Write(std::as_bytes(std::span(hello)));
      CO_ASSERT_TRUE(w.has_value());
      std::array<std::byte, 16> buf{};
      auto n = co_await (*sc)->Read(buf);
      CO_ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), hello);
    }
    if (cc) (void)(*cc)->Close();
    if (sc) (void)(*sc)->Close();
    cc = Fail(Error("closed"));
    sc = Fail(Error("closed"));
    (void)a->Close();
    (void)b->Close();
  });
  return out;
}

class ECHSession : public ::testing::Test {
 protected:
  void SetUp() override {
    leaf_ = tls::testing::MakeCert({.altNames = "DNS:example.test,DNS:public.test", .keyType = "P-256"}, &pki_.CA());
    auto tls = std::make_shared<tls::ServerConfig>();
    tls->certificate = pki_.Certificate(leaf_);
    settings_.tls = tls;
    keys_ = *GenerateECHKeys("public.test");
    ASSERT_TRUE(LoadECHKey(keys_.KeysPEM, settings_).has_value());
  }
  std::shared_ptr<ClientConfig> Client(ConfigList list) {
    auto c = std::make_shared<ClientConfig>();
    c->ServerName = "example.test";
    c->RootCAs = pki_.Roots();
    c->EncryptedClientHelloConfigList = std::move(list);
    return c;
  }
  tls::testing::TestPki pki_;
  tls::testing::TestCert leaf_;
  ServerSettings settings_;
  GeneratedECHKeys keys_;
};

TEST_F(ECHSession, TheServerAcceptsTheInnerHello) {
  auto out = Handshake(Client(keys_.List), settings_);
  ASSERT_TRUE(out.client.has_value()) << out.client.error().Message();
  ASSERT_TRUE(out.server.has_value()) << out.server.error().Message();
  EXPECT_EQ(*out.server, "example.test");
}

// A stale list: the server answers the outer hello, the client checks the public name, fails
// with the server's configurations, and a second try with them is accepted.
TEST_F(ECHSession, RejectionHandsBackRetryConfigsThatWork) {
  auto stale = *GenerateECHKeys("public.test");
  auto retry = std::make_shared<tls::Bytes>();
  auto out = Handshake(Client(stale.List), settings_, retry);
  ASSERT_FALSE(out.client.has_value());
  EXPECT_EQ(out.client.error().Message(), "tls: server rejected ECH");
  EXPECT_EQ(*retry, keys_.List);

  auto again = Handshake(Client(*retry), settings_);
  ASSERT_TRUE(again.client.has_value()) << again.client.error().Message();
  EXPECT_EQ(*again.server, "example.test");
}

TEST_F(ECHSession, ARejectedClientStillChecksThePublicName) {
  // A certificate without the public name: the outer handshake is refused by the client.
  auto only_inner = tls::testing::MakeCert({.altNames = "DNS:example.test", .keyType = "P-256"}, &pki_.CA());
  auto tls = std::make_shared<tls::ServerConfig>();
  tls->certificate = pki_.Certificate(only_inner);
  ServerSettings settings{tls, settings_.ech_keys};
  auto stale = *GenerateECHKeys("public.test");
  auto out = Handshake(Client(stale.List), settings);
  ASSERT_FALSE(out.client.has_value());
  EXPECT_NE(out.client.error().Message(), "tls: server rejected ECH");
}

TEST_F(ECHSession, WithoutECHBothSidesHandshakePlainly) {
  ServerSettings plain{settings_.tls, nullptr};
  auto out = Handshake(Client({}), plain);
  ASSERT_TRUE(out.client.has_value()) << out.client.error().Message();
  // A client without ECH at a server with keys is served as it came.
  auto mixed = Handshake(Client({}), settings_);
  ASSERT_TRUE(mixed.client.has_value()) << mixed.client.error().Message();
}

}  // namespace
}  // namespace zelk::ech::handshake
