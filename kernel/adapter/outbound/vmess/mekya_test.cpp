// The VMess outbound over mekya against our mekya server, behind which our VMess server side
// echoes what the request carries; and the defaults a mekya entry gets.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mekya/test_support.h"
#include "kernel/transport/mkcp/conn.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace zelk::outbound {
namespace {

// The keys are appended inside the braces, so they must be empty or begin with a comma. Bad YAML,
// a failed decode and a refusal by NewVmess all come back as the error of the result.
Result<std::shared_ptr<Vmess>> MekyaEntry(uint16_t port, const std::string& keys) {
  auto v = structure::ParseYaml("{name: m, server: 127.0.0.1, port: " + std::to_string(port) +
                                ", uuid: " + vmess::codec::testing::kUserID +
                                ", alterId: 0, cipher: auto, network: mekya" + keys + "}");
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  VmessOption option;
  if (auto r = structure::ProxyDecoder().Decode(v->AsMap(), &option); !r) return Fail(std::move(r.error()));
  return NewVmess(std::move(option));
}

// Accepts streams of the mekya listener, opens their VMess requests and echoes the payload.
netio::Task<void> ServeVmess(std::shared_ptr<mekya::Listener> l, std::shared_ptr<std::vector<std::string>> targets) {
  // One server, with one user, is shared by all streams. Each session holds it and the target list
  // through shared pointers, so both outlive this loop if a session is still echoing when Accept
  // fails.
  auto server = std::make_shared<vmess::codec::Server>(
      std::vector<vmess::codec::User>{vmess::codec::NewUser(utils::UUIDMap(vmess::codec::testing::kUserID), 0)}, false);
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    // The session is detached so that the loop can accept the next stream at once. Asio keeps the
    // lambda, and with it the captures, while the coroutine runs.
    boost::asio::co_spawn(
        c->executor,
        [server, targets, conn = std::move(c->conn)]() -> netio::Task<void> {
          auto sc = co_await server->Accept(conn);
          if (!sc) {
            (void)conn->Close();
            co_return;
          }
          // Recorded before the first byte is echoed, so a client that has its echo back can
          // already rely on the entry being in the list.
          targets->push_back((*sc)->Header().dst.String());
          co_await zelk::testing::Echo(*sc);
        },
        boost::asio::detached);
  }
}

// Nothing is dialled here. With neither alpn nor url given, the entry gets both HTTP versions and
// an https URL made from its server and port, even without a tls key; values that are given
// replace those defaults.
TEST(VmessMekya, DefaultsOfAMekyaEntry) {
  auto v = MekyaEntry(8443, "");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)->Option().ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  ASSERT_NE((*v)->MekyaClient(), nullptr);
  EXPECT_EQ((*v)->MekyaClient()->URL(), "https://127.0.0.1:8443");
  auto given = MekyaEntry(8443, ", alpn: [http/1.1], mekya-opts: {url: 'https://cdn.example/m'}");
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)->Option().ALPN, (std::vector<std::string>{"http/1.1"}));
  EXPECT_EQ((*given)->MekyaClient()->URL(), "https://cdn.example/m");
  EXPECT_TRUE((*v)->Close());
  EXPECT_TRUE((*given)->Close());
}

TEST(VmessMekya, ReachesAVmessServerThroughMekya) {
  struct Case {
    const char* name;
    // The client entry below sets no alpn and so offers both defaults. A server list holding only
    // http/1.1 therefore forces the older version without touching the client.
    std::vector<std::string> serverALPN;
  };
  const Case cases[] = {{"h2", {"h2", "http/1.1"}}, {"http/1.1", {"http/1.1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto srv = co_await mekya::testing::StartServer(mekya::testing::FastConfig(), c.serverALPN, false);
      CO_ASSERT_TRUE(srv);
      auto targets = std::make_shared<std::vector<std::string>>();
      boost::asio::co_spawn(ex, ServeVmess(srv->listener, targets), boost::asio::detached);

      auto v =
          MekyaEntry(srv->Addr().port,
                     ", tls: true, skip-cert-verify: true, servername: example.test, mekya-opts: "
                     "{polling-interval-initial: 50, max-write-delay: 5, max-request-size: 65536, kcp: {tti: 10}}");
      CO_ASSERT_TRUE(v);
      // An address reserved for documentation. The server side only records it and echoes, so it
      // is never dialled.
      const auto target = *netio::ParseAddrPort("tcp", "192.0.2.7:8080");
      auto conn = co_await (*v)->DialContext(Context(), trojantest::MetadataTo(target, api::NetWork::TCP));
      if (!conn) ADD_FAILURE() << conn.error().Message();
      CO_ASSERT_TRUE(conn);
      const std::string msg = mekya::testing::Pattern(200000, 11);
      // The write runs beside the read below. Were all 200,000 bytes written first, the returning
      // echo could fill the buffers and stall both directions. The lambda keeps its own copy of
      // the message because the write only views the bytes.
      boost::asio::co_spawn(
          ex, [c = *conn, msg]() -> netio::Task<void> { (void)co_await c->Write(mekya::testing::Bytes(msg)); },
          boost::asio::detached);
      std::string back(msg.size(), '\0');
      CO_ASSERT_TRUE(co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))));
      EXPECT_TRUE(back == msg);
      // Exactly one entry shows that the dial opened a single VMess request and that its
      // destination arrived unchanged.
      EXPECT_EQ(*targets, (std::vector<std::string>{"192.0.2.7:8080"}));

      (void)(*conn)->Close();
      // Reaches below the VMess layer to the mKCP connection and ends it before the client and the
      // server that carry it are closed. If the innermost connection is of another type, the cast
      // gives null and the step is skipped.
      if (auto k = std::dynamic_pointer_cast<mkcp::Conn>(netio::Innermost(*conn))) k->Terminate();
      EXPECT_TRUE((*v)->Close());
      srv->Close();
    });
  }
}

}  // namespace
}  // namespace zelk::outbound
