/*
 * Tests DNS over HTTP/3 end to end, with real QUIC connections to a small server on 127.0.0.1.
 * Each test starts a server, asks through a client or resolver whose work mostly runs on the
 * fixture's I/O thread, and then checks both the reply and what the server recorded. The server
 * parses each request down to the DNS query, records it, and then lets the current mode decide
 * what goes back. Mode, counter and records are shared between the server's coroutines and the
 * test, so they are atomic or kept under a mutex.
 */
#include "kernel/dns/doh_http3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kernel/common/convert/base64.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/doh.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/test_direct_dialer.h"
#include "kernel/dns/testing_clients.h"
#include "kernel/dns/testing_io_thread.h"
#include "kernel/dns/testing_loop_end.h"
#include "kernel/dns/testing_pki.h"
#include "kernel/dns/util.h"
#include "kernel/transport/quic/http3/frame.h"
#include "kernel/transport/quic/qpack/qpack.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::dns {
namespace {

namespace asio = boost::asio;
namespace h3 = quic::http3;
using testing::Question;

// How the test server answers each request.
enum class H3Reply { kAnswer, kSilent, kStatus503, kOversizedBody, kTruncatedBody };

// A DNS over HTTPS server speaking HTTP/3 on the kernel's QUIC listener: GET with the query
// in "dns", answered from a fixed zone (www.example.test. is 10.1.2.3).
class DoH3Server {
 public:
  explicit DoH3Server(tls::testing::TestPki& pki) {
    quic::testing::StartServer(st_, quic::testing::ServerTls(pki),
                               [this](std::shared_ptr<quic::Connection> conn) { return Serve(conn); });
  }
  std::string URL() const { return fmt::format("https://127.0.0.1:{}/dns-query", st_.port); }

  // May be changed between queries. Answer reads it once for each request, after the query has
  // been recorded.
  std::atomic<H3Reply> mode{H3Reply::kAnswer};
  std::atomic<int> connections{0};
  std::mutex mu;
  std::vector<std::string> paths;  // under mu
  // Being a set, it holds one entry however many queries carry the same id.
  std::set<uint16_t> idsSeen;      // under mu

 private:
  netio::Task<void> Serve(std::shared_ptr<quic::Connection> conn) {
    ++connections;
    // HTTP/3 wants a one-way control stream from each side, with SETTINGS as its first frame. It
    // is sent before any request is accepted.
    auto control = co_await conn->OpenStream(false);
    if (!control) co_return;
    quic::wire::Bytes preface = {0x00};  // the control stream's type
    h3::AppendFrame(preface, h3::frame::kSettings, h3::EncodeSettings(h3::Settings{}));
    if (!co_await (*control)->Write(std::as_bytes(std::span(preface)))) co_return;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto s = co_await conn->AcceptStream(true);
      if (!s) break;
      // Detached, so that a request left unanswered does not hold up the next accept and parallel
      // queries overlap.
      asio::co_spawn(ex, Answer(*s), asio::detached);
    }
  }

  // The request's :path, from its HEADERS frame.
  static std::string PathOf(const std::vector<uint8_t>& in) {
    quic::wire::Reader r(in);
    // HEADERS has to be the first frame. Another frame, a field section that does not decode, or a
    // missing :path gives an empty string, on which Answer ends without a reply.
    uint64_t type = 0;
    quic::wire::ByteView payload;
    if (!r.Varint(type) || type != h3::frame::kHeaders || !r.VarintBytes(payload)) return "";
    auto fields = quic::qpack::DecodeFieldSection(payload);
    if (!fields) return "";
    for (const auto& f : *fields) {
      if (f.name == ":path") return f.value;
    }
    return "";
  }

  netio::Task<void> Answer(std::shared_ptr<quic::Stream> s) {
    // Comes back once the client has finished its sending side, which the transport does straight
    // after the request head.
    auto in = co_await quic::testing::ReadAll(*s);
    if (!in) co_return;
    const std::string path = PathOf(*in);
    const auto q = path.find("?dns=");
    if (q == std::string::npos) co_return;
    // Skips the five characters of "?dns=": for "/dns-query?dns=AAAB", q is 10 and the value
    // starts at 15. All that follows is decoded, so another parameter after it would spoil the
    // query.
    auto wire = convert::DecodeBase64(path.substr(q + 5), convert::Alphabet::kURL, false);
    if (!wire) co_return;
    auto query = message::Parse(std::as_bytes(std::span(*wire)));
    if (!query || query->question.empty()) co_return;
    {
      // Recorded before the mode is looked at, so that silent requests count too; the last test
      // waits for that. The block ends the lock before the coroutine can suspend.
      std::lock_guard lock(mu);
      paths.push_back(path);
      idsSeen.insert(query->header.id);
    }
    Msg reply = message::ReplyTo(*query);
    // Any other name or type gets a reply without answer records, not an error.
    if (query->question[0].name == "www.example.test." && query->question[0].qtype == message::type::A) {
      reply.answer.push_back(testing::ARecord("www.example.test.", {10, 1, 2, 3}));
    }
    auto packed = message::Pack(reply);
    if (!packed) co_return;
    quic::wire::Bytes body(reinterpret_cast<const uint8_t*>(packed->data()),
                           reinterpret_cast<const uint8_t*>(packed->data()) + packed->size());
    std::string status = "200";
    switch (mode.load()) {
      case H3Reply::kAnswer:
        break;
      case H3Reply::kSilent:
        (void)co_await quic::testing::ReadAll(*s);  // until the client gives up
        co_return;
      case H3Reply::kStatus503:
        // With the body empty, the DATA frame is left out below and only the head is sent.
        status = "503", body.clear();
        break;
      case H3Reply::kOversizedBody:
        // Meant to pass kDoHMaxBody, so that the transport stops reading and reports readError.
        body.assign(70000, 0x20);
        break;
      case H3Reply::kTruncatedBody:
        // Cut before framing, so the DATA frame's length matches the shorter body: HTTP/3 sees a
        // complete reply, and only the DNS message fails to parse.
        body.resize(body.size() / 2);
        break;
    }
    quic::wire::Bytes out;
    const std::vector<quic::qpack::Field> head = {{":status", status}, {"content-type", "application/dns-message"}};
    h3::AppendFrame(out, h3::frame::kHeaders, quic::qpack::EncodeFieldSection(head));
    if (!body.empty()) h3::AppendFrame(out, h3::frame::kData, body);
    (void)co_await s->Write(std::as_bytes(std::span(out)));
    (void)s->CloseWrite();
  }

  // Declared last and so destroyed first, while the members used by Serve and Answer still exist.
  quic::testing::ServerThread st_;
};

class DoH3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dns::testing::InstallDirectUpstreams(); }
  static ClientPtr Client(const std::string& url, bool preferH3, std::map<std::string, std::string> params = {}) {
    auto c = newDoHClient(url, nullptr, preferH3, params, nullptr, "");
    return c ? *c : nullptr;
  }
  tls::testing::TestPki& pki_ = testing::TrustedTestPki();
  testing::IoThread io_;  // outlives the clients and servers of each test
};

TEST_F(DoH3Test, HTTP3OnlyAnswersThroughTheResolverOnOneConnection) {
  DoH3Server server(pki_);
  auto resolvers =
      NewResolver(Config{.Main = {NameServer{.Net = "https", .Addr = server.URL(), .Params = {{"h3", "true"}}}}});
  auto ips = io_.Run([&] { return resolvers->Main->LookupIP(Context(), "www.example.test"); });
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ(ips->at(0).to_string(), "10.1.2.3");

  auto c = Client(server.URL(), false, {{"h3", "true"}});
  ASSERT_TRUE(c);
  auto one = io_.Ask(c, Question("www.example.test.", message::type::A, 4242));
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->header.id, 4242);
  // Sixteen queries at once, after one on its own. If they did not share c's connection, the count
  // checked next would exceed 2.
  EXPECT_EQ(io_.Run([&] { return testing::Parallel(c, 16); }), 16);
  EXPECT_EQ(server.connections.load(), 2);  // the resolver's upstream and c
  std::lock_guard lock(server.mu);
  // The query asked with id 4242 also arrived as 0, yet its reply carried 4242: the client zeroes
  // the id on the wire and puts the caller's back.
  EXPECT_EQ(server.idsSeen, std::set<uint16_t>{0});
  for (const auto& p : server.paths)
    EXPECT_TRUE(p.starts_with("/dns-query?dns=") && p.find('&') == std::string::npos) << p;
}

TEST_F(DoH3Test, HTTP3IsUsedWhenTheTLSProbeFails) {
  // Nothing listens on the TCP port: the TLS probe fails and HTTP/3 goes on.
  DoH3Server server(pki_);
  auto clients = transform({NameServer{.Net = "https", .Addr = server.URL(), .PreferH3 = true}}, nullptr);
  ASSERT_EQ(clients.size(), 1u);
  auto got = io_.Ask(clients[0], Question("www.example.test.", message::type::A, 9));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->header.id, 9);
  ASSERT_EQ(msgToIP(*got).size(), 1u);
  std::lock_guard lock(server.mu);
  // A probe that only makes a QUIC handshake sends no request and adds no path, so the single
  // entry is the query itself.
  EXPECT_EQ(server.paths.size(), 1u);  // the query went over HTTP/3
}

TEST_F(DoH3Test, ACertificateThatDoesNotVerifyFailsTheQuery) {
  // A root of its own, apart from the one the fixture trusts, so the server's chain cannot be
  // verified.
  tls::testing::TestPki untrusted("Untrusted Root");
  DoH3Server stranger(untrusted);
  auto got = io_.Ask(Client(stranger.URL(), false, {{"h3", "true"}}), Question("www.example.test."));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("x509: "), std::string::npos) << got.error().Message();
  std::lock_guard lock(stranger.mu);
  // No path recorded: the query was not sent to a server whose certificate had failed.
  EXPECT_TRUE(stranger.paths.empty());
}

TEST_F(DoH3Test, BrokenRepliesFailAndTheNextQueryIsAnswered) {
  struct Case {
    H3Reply mode;
    std::string error;
  };
  const Case cases[] = {
      {H3Reply::kSilent, "context deadline exceeded"},
      {H3Reply::kStatus503, "expected status 200, got 503 from "},
      {H3Reply::kOversizedBody, "reading "},
      {H3Reply::kTruncatedBody, "unpacking response from "},
  };
  DoH3Server server(pki_);
  // One client for all the cases, so each follow-up query also shows that the failure before it
  // left the client usable.
  auto client = Client(server.URL(), false, {{"h3", "true"}});
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server.mode = c.mode;
    const auto start = Clock::now();
    auto got = io_.Ask(client, Question("www.example.test."), std::chrono::milliseconds(800));
    const auto took = Clock::now() - start;
    // Set back before the follow-up query, which has to find a server that answers.
    server.mode = H3Reply::kAnswer;
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    // The query has 800 ms. The bound of 4 s leaves slack for a slow machine but still catches a
    // silent server holding the client past its deadline.
    EXPECT_LT(took, std::chrono::seconds(4));
    auto again = io_.Ask(client, Question("www.example.test."));
    EXPECT_TRUE(again) << again.error().Message();
  }
}

// A query's context ends on another thread (its deadline's timer, the caller) as the loop that
// runs the request is destroyed, the server silent: the end's close of the connection must
// reach nothing of that loop (ThreadSanitizer sees what it reaches). The client's connection
// belongs to that loop, so the client lets go of it at the loop's end, after the request's.
TEST_F(DoH3Test, AContextEndingOnAnotherThreadAsTheLoopEndsReachesNothingOfIt) {
  using zelk::testing::LoopEnding;
  DoH3Server server(pki_);
  server.mode = H3Reply::kSilent;
  auto asked = [&server] {
    std::lock_guard lock(server.mu);
    return server.paths.size();
  };
  for (const LoopEnding when : {LoopEnding::kStopped, LoopEnding::kEndActionsRun, LoopEnding::kQueueLetsGo}) {
    SCOPED_TRACE(zelk::testing::Describe(when));
    // A new client for each round, since the connection of the last one belonged to a loop that is
    // gone.
    auto client = Client(server.URL(), false, {{"h3", "true"}});
    ASSERT_TRUE(client);
    // The server and its records last through all rounds, so the condition compares with the count
    // so far: with one path recorded earlier, it holds from the second on.
    const size_t before = asked();
    // Once the condition holds, the server has the query and will not answer it, so the request is
    // still waiting when the loop ends.
    testing::AskAsTheLoopEnds(client, when, [&] { return asked() > before; });
  }
}

}  // namespace
}  // namespace zelk::dns
