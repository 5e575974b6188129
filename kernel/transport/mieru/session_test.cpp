// Both halves of a mieru session over loopback TCP: each suite carries bytes both ways and
// reports the user; a wrong password, a replayed request and a clock off by more than a
// minute get no byte back; a clock a minute off still passes; suites without a common one fail
// with the server's status.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mieru/associate.h"
#include "kernel/transport/mieru/handshake_conn.h"

namespace zelk::mieru {
namespace {

using namespace std::chrono_literals;

// Ten seconds into its minute (1766000040 is a multiple of 60). The skew test depends on this
// offset.
const WallClock::time_point kNow = WallClock::time_point(std::chrono::seconds(1766000050));

// The matching user stands second, so the server can't succeed by trying just the first entry. Its
// clock is fixed at kNow, which leaves the client's skew as the only difference in time.
ServerProfile Server(std::vector<Suite> preference = {kAllSuites.begin(), kAllSuites.end()}) {
  ServerProfile p;
  p.users = {{"bob", "other"}, {"alice", "pass word"}};
  p.preference = std::move(preference);
  p.now = [] { return kNow; };
  return p;
}

// The skew moves the client's clock alone. Padding of up to 30 on both sides turns on prefix
// padding, which is 0 by default, so the reader has to skip a random number of bytes.
ClientProfile Client(std::vector<Suite> suites, std::chrono::seconds skew = 0s, std::string password = "pass word") {
  ClientProfile c;
  c.username = "alice";
  c.password = std::move(password);
  c.suites = std::move(suites);
  c.now = [skew] { return kNow + skew; };
  c.padding = {30, 30};
  return c;
}

socks5::Addr Target() { return *socks5::ParseAddr("example.org:443"); }

struct Outcome {
  std::string clientError, serverError;
  std::string user;
  Request request;
  std::string echoed;
  size_t serverWrote = 0;  // bytes the server sent a client that failed
};

// The server's side: it echoes what it reads after its success reply.
netio::Task<void> Serve(Outcome* out, netio::ConnPtr conn, ServerProfile server) {
  auto s = co_await ServerOpen(conn, server);
  if (!s) {
    // Recorded before the connection is closed, so a client that is woken by the close finds the
    // error already in place.
    out->serverError = s.error().Message();
    (void)conn->Close();
    co_return;
  }
  out->user = s->session->User();
  out->request = s->request;
  (void)co_await WriteSuccessReply(*s->session);
  std::array<std::byte, 4096> b{};
  for (;;) {
    // Echoes exactly the n bytes read, not the whole buffer. The end of the session and a failure
    // in either direction both leave the loop.
    auto n = co_await s->session->Read(b);
    if (!n || !co_await s->session->Write(std::span(b).first(*n))) break;
  }
  (void)s->session->Close();
}

// One session over loopback TCP.
netio::Task<Outcome> RunSession(ServerProfile server, ClientProfile client, std::string payload,
                                std::shared_ptr<std::vector<std::byte>> firstFlight = nullptr) {
  Outcome out;
  auto ex = co_await boost::asio::this_coro::executor;
  // Port 0 lets the system pick a free port; the client then dials whatever LocalAddr reports.
  auto l = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
  // The lambda takes what it needs as parameters, not captures: a coroutine keeps its parameters
  // in its own frame, while captures would die with the temporary lambda object at the end of this
  // statement. It accepts a single connection.
  boost::asio::co_spawn(
      ex,
      [](Outcome* out, std::shared_ptr<netio::TcpListener> l, ServerProfile server) -> netio::Task<void> {
        auto a = co_await l->Accept();
        if (a) boost::asio::co_spawn(a->executor, Serve(out, a->conn, server), boost::asio::detached);
      }(&out, l, server),
      boost::asio::detached);
  auto raw = co_await netio::DialTCP(l->LocalAddr());
  if (!raw) co_return out;
  netio::ConnPtr conn = *raw;
  if (firstFlight) {
    // A replay: the recorded bytes, then whatever the server answers.
    (void)co_await conn->Write(*firstFlight);
    (void)conn->SetReadDeadline(zelk::Clock::now() + 2s);
    // One read is enough, since the tests only ask whether anything came back. If the server
    // closes or the deadline passes, the read fails and serverWrote stays 0.
    std::array<std::byte, 256> b{};
    auto n = co_await conn->Read(b);
    if (n) out.serverWrote = *n;
    (void)conn->Close();
    (void)l->Close();
    co_return out;
  }
  auto s = co_await ClientOpen(conn, client, kCommandConnect, Target());
  if (!s) {
    out.clientError = s.error().Message();
    (void)conn->Close();
    (void)l->Close();
    co_return out;
  }
  (void)co_await (*s)->Write(std::as_bytes(std::span(payload)));
  std::string got;
  std::array<std::byte, 4096> b{};
  // The echo may arrive in several pieces, so the loop counts bytes, not reads. On a failure it
  // stops early, and the shorter echoed makes the comparison in the test fail.
  while (got.size() < payload.size()) {
    auto n = co_await (*s)->Read(b);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  out.echoed = got;
  (void)(*s)->Close();
  (void)l->Close();
  co_return out;
}

TEST(MieruSession, EverySuiteCarriesBytesBothWays) {
  // With data payloads capped at 32,768 bytes this takes at least four segments: three full ones
  // and 1,696 bytes. It is also far larger than the 4,096-byte read buffers, so leftovers in
  // pending_ are used as well.
  const std::string big(100000, 'm');  // several data segments
  for (Suite suite : kAllSuites) {
    SCOPED_TRACE(int(suite));
    auto out = testing::RunTask([&] { return RunSession(Server(), Client({suite}), big); });
    EXPECT_EQ(out.clientError, "");
    EXPECT_EQ(out.serverError, "");
    EXPECT_EQ(out.user, "alice");
    EXPECT_EQ(out.request.command, kCommandConnect);
    EXPECT_EQ(out.request.fqdn, "example.org");
    EXPECT_EQ(out.request.port, 443);
    EXPECT_EQ(out.echoed.size(), big.size());
    EXPECT_EQ(out.echoed, big);
  }
}

TEST(MieruSession, ClockSkewAtTheEdgeOfTheWindow) {
  // Whole minutes are compared, and kNow is at second 10. A skew of 50 lands on second 60, one
  // minute on, and -55 on second -45, one minute back: both pass. 119 lands on second 129 and -130
  // on second -120, both two minutes away, so they fail.
  struct {
    std::chrono::seconds skew;
    bool passes;
  } cases[] = {{0s, true}, {50s, true}, {-55s, true}, {119s, false}, {-130s, false}, {400s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skew.count());
    auto out = testing::RunTask([&] { return RunSession(Server(), Client({Suite::XChaCha20Poly1305}, c.skew), "hi"); });
    if (c.passes) {
      EXPECT_EQ(out.clientError, "");
      EXPECT_EQ(out.echoed, "hi");
    } else {
      // Only the presence of an error is checked on each side, not which check refused the
      // request.
      EXPECT_NE(out.serverError, "");
      EXPECT_NE(out.clientError, "");
    }
  }
}

TEST(MieruSession, StrangersAndReplaysGetNothingBack) {
  auto out = testing::RunTask([&] { return RunSession(Server(), Client({Suite::Aes256Gcm}, 0s, "wrong"), "hi"); });
  EXPECT_EQ(out.serverError, "mieru: no user's key opens the request");
  EXPECT_NE(out.clientError, "");

  // A recorded first flight sent again to the same server is refused without an answer.
  ServerProfile server = Server();
  auto flight = std::make_shared<std::vector<std::byte>>();
  // The profile is handed over by value here and again for the replay, so the refusal expected
  // below needs the copies to share their record of seen requests.
  auto first = testing::RunTask([&]() -> netio::Task<Outcome> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    Outcome ignored;
    boost::asio::co_spawn(
        ex,
        [](Outcome* out, std::shared_ptr<netio::TcpListener> l, ServerProfile server) -> netio::Task<void> {
          auto a = co_await l->Accept();
          if (a) boost::asio::co_spawn(a->executor, Serve(out, a->conn, server), boost::asio::detached);
        }(&ignored, l, server),
        boost::asio::detached);
    // The client's handshake through a recorder in front of the server.
    auto raw = *co_await netio::DialTCP(l->LocalAddr());
    struct Recorder final : net::WrappedConn {
      std::shared_ptr<std::vector<std::byte>> rec;
      Recorder(netio::ConnPtr c, std::shared_ptr<std::vector<std::byte>> r) : WrappedConn(std::move(c)), rec(r) {}
      netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
      netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
        // Keeps the first non-empty write and lets later ones pass unrecorded, so the replay holds
        // just the opening bytes.
        if (rec->empty()) rec->assign(p.begin(), p.end());
        return conn_->Write(p);
      }
    };
    auto rec = std::make_shared<Recorder>(raw, flight);
    (void)co_await ClientOpen(rec, Client({Suite::XChaCha20Poly1305}), kCommandConnect, Target());
    (void)rec->Close();
    (void)l->Close();
    co_return Outcome{};
  });
  // With nothing recorded, the replay would send nothing, and a silent server would prove nothing.
  ASSERT_FALSE(flight->empty());
  // The client profile can stay empty, because RunSession returns from its replay branch before it
  // would be used.
  auto replay = testing::RunTask([&] { return RunSession(server, {}, "", flight); });
  EXPECT_EQ(replay.serverError, "mieru: replayed request");
  EXPECT_EQ(replay.serverWrote, 0u);
}

TEST(MieruSession, NoCommonSuiteIsAnsweredWithTheStatus) {
  auto out = testing::RunTask([&] {
    // The two lists have no suite in common, yet the client still gets a readable answer, unlike
    // the strangers above.
    return RunSession(Server({Suite::Aes128Gcm}), Client({Suite::XChaCha20Poly1305, Suite::Aes256Gcm}), "x");
  });
  EXPECT_EQ(out.clientError, "mieru: no common cipher suite");
  EXPECT_EQ(out.serverError, "mieru: handshake status 2");
  // The client's first suite seals the request; the server's preference picks the session's.
  out = testing::RunTask([&] {
    // Aes256Gcm is the only suite in both lists. The request is sealed with XChaCha20Poly1305,
    // which the server's preference lacks, so opening a request must not depend on that list.
    return RunSession(Server({Suite::Aes128Gcm, Suite::Aes256Gcm}),
                      Client({Suite::XChaCha20Poly1305, Suite::Aes256Gcm}), "x");
  });
  EXPECT_EQ(out.clientError, "");
  EXPECT_EQ(out.echoed, "x");
}

}  // namespace
}  // namespace zelk::mieru
