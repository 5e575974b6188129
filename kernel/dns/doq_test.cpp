#include "kernel/dns/doq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kernel/dns/clients.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/test_direct_dialer.h"
#include "kernel/dns/testing_clients.h"
#include "kernel/dns/testing_io_thread.h"
#include "kernel/dns/testing_loop_end.h"
#include "kernel/dns/testing_pki.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::dns {
namespace {

namespace asio = boost::asio;
using testing::Question;

// How the test server treats each query.
enum class Reply { kAnswer, kSilent, kEmpty, kTruncated, kShortPrefix, kCloseGracefully };

// A DoQ server on the kernel's QUIC listener answering A queries from a fixed zone
// (www.example.test. is 10.1.2.3), one query per stream with the two-byte length prefix.
class DoQServer {
 public:
  explicit DoQServer(tls::testing::TestPki& pki) {
    auto tls = quic::testing::ServerTls(pki);
    tls->alpn = {"doq"};
    quic::testing::StartServer(st_, tls, [this](std::shared_ptr<quic::Connection> conn) { return Serve(conn); });
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", st_.port); }

  std::atomic<Reply> mode{Reply::kAnswer};
  std::atomic<int> connections{0};
  std::atomic<int> queries{0};
  std::mutex mu;
  std::set<uint16_t> idsSeen;  // under mu

 private:
  netio::Task<void> Serve(std::shared_ptr<quic::Connection> conn) {
    ++connections;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto s = co_await conn->AcceptStream(true);
      if (!s) break;
      asio::co_spawn(ex, Answer(conn, *s), asio::detached);
    }
  }

  netio::Task<void> Answer(std::shared_ptr<quic::Connection> conn, std::shared_ptr<quic::Stream> s) {
    auto in = co_await quic::testing::ReadAll(*s);
    if (!in || in->size() < 2 || static_cast<size_t>((*in)[0] << 8 | (*in)[1]) != in->size() - 2) {
      s->CancelWrite(2);  // DOQ_PROTOCOL_ERROR
      co_return;
    }
    auto query = message::Parse(std::as_bytes(std::span(*in).subspan(2)));
    if (!query || query->question.empty()) co_return;
    ++queries;
    {
      std::lock_guard lock(mu);
      idsSeen.insert(query->header.id);
    }
    Msg reply = message::ReplyTo(*query);
    if (query->question[0].name == "www.example.test." && query->question[0].qtype == message::type::A) {
      reply.answer.push_back(testing::ARecord("www.example.test.", {10, 1, 2, 3}));
    }
    auto wire = message::Pack(reply);
    if (!wire) co_return;
    std::vector<std::byte> out{static_cast<std::byte>(wire->size() >> 8), static_cast<std::byte>(wire->size())};
    out.insert(out.end(), wire->begin(), wire->end());
    switch (mode.load()) {
      case Reply::kAnswer:
        break;
      case Reply::kSilent:
        (void)co_await quic::testing::ReadAll(*s);  // until the client gives up on the stream
        co_return;
      case Reply::kEmpty:
        out = {std::byte{0}, std::byte{0}};
        break;
      case Reply::kTruncated:
        out.resize(out.size() / 2);
        break;
      case Reply::kShortPrefix:
        out[0] = std::byte{0}, out[1] = std::byte{5};
        break;
      case Reply::kCloseGracefully:
        (void)conn->CloseWithError(0, "");
        co_return;
    }
    (void)co_await s->Write(out);
    (void)s->CloseWrite();
  }

  quic::testing::ServerThread st_;
};

class DoQTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dns::testing::InstallDirectUpstreams(); }
  static std::shared_ptr<dnsOverQUIC> Client(const std::string& addr, std::map<std::string, std::string> params = {}) {
    return newDoQ(addr, nullptr, params, nullptr, "");
  }
  template <class F>
  auto Run(F make_task) {
    return io_.Run(std::move(make_task));
  }
  Result<Msg> Ask(const ClientPtr& c, Msg q, Duration timeout = std::chrono::seconds(5)) {
    return io_.Ask(c, std::move(q), timeout);
  }
  testing::IoThread io_;  // outlives the clients and servers of each test
  tls::testing::TestPki& pki_ = testing::TrustedTestPki();
};

TEST_F(DoQTest, TheResolverAnswersOverOneConnectionAndTheServerSeesIdZero) {
  DoQServer server(pki_);
  auto resolvers = NewResolver(Config{.Main = {NameServer{.Net = "quic", .Addr = server.Addr()}}});
  auto ips = Run([&] { return resolvers->Main->LookupIP(Context(), "www.example.test"); });
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ(ips->at(0).to_string(), "10.1.2.3");

  auto c = Client(server.Addr());
  EXPECT_EQ(c->Address(), server.Addr());
  auto one = Ask(c, Question("www.example.test.", message::type::A, 4242));
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->header.id, 4242);
  EXPECT_EQ(Run([&] { return testing::Parallel(c, 24); }), 24);
  EXPECT_EQ(server.connections.load(), 2);  // one for the resolver's upstream, one for c
  std::lock_guard lock(server.mu);
  EXPECT_EQ(server.idsSeen, std::set<uint16_t>{0});
}

TEST_F(DoQTest, ACertificateThatDoesNotVerifyFailsTheQuery) {
  tls::testing::TestPki untrusted("Untrusted Root");
  DoQServer stranger(untrusted);
  auto got = Ask(Client(stranger.Addr()), Question("www.example.test."));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("opening quic connection to " + stranger.Addr() + ": "), std::string::npos)
      << got.error().Message();
  EXPECT_NE(got.error().Message().find("x509: "), std::string::npos) << got.error().Message();
  EXPECT_EQ(stranger.queries.load(), 0);
  // The name to verify must match the certificate, too.
  DoQServer server(pki_);
  auto wrongName = Ask(Client(server.Addr(), {{"name-cert-verify", "other.test"}}), Question("www.example.test."));
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().Message().find("x509: certificate is not valid for other.test"), std::string::npos)
      << wrongName.error().Message();
  EXPECT_EQ(server.queries.load(), 0);
  auto skipped = Ask(Client(stranger.Addr(), {{"skip-cert-verify", "true"}}), Question("www.example.test."));
  EXPECT_TRUE(skipped) << skipped.error().Message();
}

TEST_F(DoQTest, BrokenRepliesFailAndDropTheConnection) {
  struct Case {
    Reply mode;
    std::string error;
  };
  const Case cases[] = {
      {Reply::kSilent, "context deadline exceeded"},
      {Reply::kEmpty, "received empty response from "},
      {Reply::kTruncated, "reading response from "},
      {Reply::kShortPrefix, "unpacking response from "},
  };
  DoQServer server(pki_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto client = Client(server.Addr());
    ASSERT_TRUE(Ask(client, Question("www.example.test.")));
    server.mode = c.mode;
    const auto start = Clock::now();
    auto got = Ask(client, Question("www.example.test."), std::chrono::milliseconds(800));
    const auto took = Clock::now() - start;
    server.mode = Reply::kAnswer;
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_FALSE(client->HasConnection());
    // The next query starts on a new connection and is answered.
    auto again = Ask(client, Question("www.example.test."));
    EXPECT_TRUE(again) << again.error().Message();
  }
}

TEST_F(DoQTest, AGracefulCloseIsRetriedOnlyOnAConnectionThatExistedBefore) {
  DoQServer server(pki_);
  auto c = Client(server.Addr());
  ASSERT_TRUE(Ask(c, Question("www.example.test.")));
  server.mode = Reply::kCloseGracefully;
  // The cached connection is closed by the server; the retry's new connection is closed too,
  // and so is the last: three connections for one query that kept failing.
  auto closed = Ask(c, Question("www.example.test."));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(isQUICRetryError(closed.error())) << closed.error().Message();
  EXPECT_EQ(server.connections.load(), 3);
  // A query that had to dial is not retried.
  auto fresh = Client(server.Addr());
  EXPECT_FALSE(Ask(fresh, Question("www.example.test.")));
  EXPECT_EQ(server.connections.load(), 4);
}

TEST_F(DoQTest, AQueryTooLargeForTheLengthPrefixFailsBeforeDialling) {
  DoQServer server(pki_);
  Msg big = Question("www.example.test.");
  for (int i = 0; i < 300; ++i) {
    std::string name;
    for (int label = 0; label < 4; ++label)
      name += std::string(56, static_cast<char>('a' + (i + label) % 26)) + fmt::format("{:03d}{}.", i, label);
    big.question.push_back({name, message::type::A, message::kClassINET});
  }
  auto got = Ask(Client(server.Addr()), big);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed to pack DNS message for DoQ: dns: message longer than 65535 bytes");
  EXPECT_EQ(server.connections.load(), 0);
}

TEST_F(DoQTest, AServerThatIsNotThereFailsWithinTheDeadline) {
  const auto port = quic::testing::FreeUdpPort();
  const auto start = Clock::now();
  auto got =
      Ask(Client(fmt::format("127.0.0.1:{}", port)), Question("www.example.test."), std::chrono::milliseconds(600));
  ASSERT_FALSE(got);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  EXPECT_NE(got.error().Message().find("opening quic connection to "), std::string::npos) << got.error().Message();
}

// A query's context ends on another thread (its deadline's timer, the caller) as the loop that
// runs the query is destroyed, the server silent: the end's cancel of the query's stream must
// reach nothing of that loop (ThreadSanitizer sees what it reaches). The client's connection
// belongs to that loop, so the client lets go of it at the loop's end, after the query's.
TEST_F(DoQTest, AContextEndingOnAnotherThreadAsTheLoopEndsReachesNothingOfIt) {
  using zelk::testing::LoopEnding;
  DoQServer server(pki_);
  server.mode = Reply::kSilent;
  for (const LoopEnding when : {LoopEnding::kStopped, LoopEnding::kEndActionsRun, LoopEnding::kQueueLetsGo}) {
    SCOPED_TRACE(zelk::testing::Describe(when));
    auto client = Client(server.Addr());
    const int before = server.queries.load();
    testing::AskAsTheLoopEnds(client, when, [&] { return server.queries.load() > before; });
    EXPECT_FALSE(client->HasConnection());
  }
}

}  // namespace
}  // namespace zelk::dns
