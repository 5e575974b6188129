// The server's parts against hostile and limiting input: bad session ids, bodies cut inside a
// bundle, oversized bodies and garbage on the connection answer that request alone; the
// response limits; idle sessions expire and the session table is bounded; the packet
// connection's addresses and datagram cut.
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mekya/bundle.h"
#include "kernel/transport/mekya/test_support.h"

namespace zelk::mekya {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

// Keeps what a response sends.
class RecordingWriter final : public xhttp::ResponseWriter {
 public:
  xhttp::Header& Headers() override { return h_; }
  netio::Task<Result<void>> WriteHeader(int s) override {
    // The first status wins, as a later one could no longer reach a client.
    if (!status) status = s;
    co_return Result<void>{};
  }
  netio::Task<Result<void>> Write(std::span<const std::byte> p) override {
    if (!status) status = 200;
    // One entry per Write call, so a test can count bundles as well as bytes.
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    co_return Result<void>{};
  }
  bool HeaderWritten() const override { return status != 0; }
  size_t Bytes() const {
    size_t n = 0;
    for (const auto& w : writes) n += w.size();
    return n;
  }

  int status = 0;
  std::vector<std::string> writes;

 private:
  xhttp::Header h_;
};

// The bundle as it travels: a two-byte length, high byte first, then the datagram, so "a" becomes
// 00 01 61.
std::string BundleOf(const std::string& d) {
  std::string b;
  EXPECT_TRUE(AppendBundle(b, Bytes(d)));
  return b;
}

struct Reply {
  int status = 0;
  std::string body;
};

// One request in clear, over HTTP/2 or HTTP/1.1.
netio::Task<Result<Reply>> Send(netio::Addr to, std::optional<std::string> sessionHeader, std::string body, bool h2) {
  xhttp::DialRawFunc dial = [to](Context) { return netio::DialTCP(to); };
  // Hands the raw connection back unchanged, so both transports speak in clear.
  xhttp::WrapTLSFunc clear = [](Context, netio::ConnPtr c, bool) -> netio::Task<Result<netio::ConnPtr>> {
    co_return c;
  };
  auto h1 = h2 ? xhttp::NewH2Transport(dial, clear, std::chrono::milliseconds(0)) : xhttp::NewH1Transport(dial, clear);
  xhttp::Request req;
  req.Method = "POST";
  req.Url.Host = to.String();
  req.Url.Path = "/";
  req.Body = std::move(body);
  // With nullopt the header is left out entirely, which is a different request from one with an
  // empty or malformed value.
  if (sessionHeader) xhttp::HeaderSet(req.Headers, kSessionHeader, *sessionHeader);
  auto resp = co_await h1->RoundTrip({}, std::move(req));
  if (!resp) co_return Fail(resp.error());
  Reply r{resp->Status, {}};
  std::array<std::byte, 4096> chunk;
  for (;;) {
    auto n = co_await resp->Body->Read(chunk);
    // The end of the body and a read error both stop the loop; what came before is kept as the
    // reply.
    if (!n) break;
    r.body.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  (void)resp->Body->Close();
  httputils::CloseTransport(h1);
  co_return r;
}

TEST(MekyaServer, BadRequestsAnswerThemselvesOnly) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto cfg = testing::FastConfig();
    // Accepted requests hold their response open for this long, so a short limit keeps the cases
    // that answer 200 quick.
    cfg.MaxWriteDurationMs = 50;
    auto srv = co_await testing::StartServer(cfg);
    CO_ASSERT_TRUE(srv);
    // A working stream first; it must survive everything below.
    cfg.URL = "https://127.0.0.1:" + std::to_string(srv->Addr().port);
    auto client = NewClient(Context(), testing::DialTo(srv->Addr(), {}), cfg);
    CO_ASSERT_TRUE(client);
    auto c = co_await (*client)->Dial(Context());
    CO_ASSERT_TRUE(c);

    struct Case {
      const char* name;
      std::optional<std::string> header;
      std::string body;
      int status;
      std::string reply;
      bool h2 = false;
    };
    // The explicit 16 leaves out the literal's terminating zero, giving an id of 16 bytes and a
    // text of 22 characters.
    const std::string id = SessionIDText(std::as_bytes(std::span("0123456789abcdef", 16)));
    // The cut bundle announces nine bytes and brings two; the h2 one stops after half a length
    // field. Strings with a zero byte need their explicit length, or they would end at that byte.
    // Three of the bodies use the same valid id, so they share one session, and a failed body must
    // not spoil it for the garbage datagram that follows.
    const std::vector<Case> cases = {
        {"not base64", "!!!", "", 400, "invalid session id\n"},
        {"padded", id + "==", "", 400, "invalid session id\n"},
        {"cut bundle", id, BundleOf("abcd") + std::string("\x00\x09xy", 4), 400, "unexpected EOF\n"},
        {"oversized", id, std::string(kMaxRequestBody + 1, 'z'), 413, "mekya: request body too large\n", true},
        {"cut bundle over h2", id, std::string("\x00", 1), 400, "unexpected EOF\n", true},
        {"no header", std::nullopt, "", 200, ""},
        {"garbage datagram", id, BundleOf("not an mKCP segment"), 200, ""},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      auto r = co_await Send(srv->Addr(), k.header, k.body, k.h2);
      if (!r) ADD_FAILURE() << r.error().Message();
      // A failed exchange is recorded above and skipped, so that the remaining cases still run.
      if (!r) continue;
      EXPECT_EQ(r->status, k.status);
      EXPECT_EQ(r->body, k.reply);
    }
    // Bytes that are no HTTP at all end their own connection.
    auto raw = co_await netio::DialTCP(srv->Addr());
    CO_ASSERT_TRUE(raw);
    CO_ASSERT_TRUE(co_await (*raw)->Write(Bytes(std::string(80 * 1024, '\x16'))));
    std::array<std::byte, 512> scratch;
    // Ends when a read fails, so the test gets past this point once the server has dropped the
    // connection.
    for (;;) {
      auto n = co_await (*raw)->Read(scratch);
      if (!n) break;
    }
    (void)(*raw)->Close();

    // The stream opened before the bad requests still echoes, which shows that none of them
    // disturbed its session.
    CO_ASSERT_TRUE(co_await (*c)->Write(Bytes("still alive")));
    std::string back(11, '\0');
    CO_ASSERT_TRUE(co_await netio::ReadFull(**c, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, "still alive");
    // The empty id and the valid id made sessions of their own beside the client's.
    EXPECT_EQ(srv->listener->Handler()->Sessions(), 3u);
    testing::CloseNow(*c);
    (void)(*client)->Close();
    srv->Close();
  });
}

TEST(MekyaServer, IdleSessionsExpireAndTheTableIsBounded) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto cfg = testing::FastConfig();
    cfg.MaxWriteDurationMs = 50;
    auto srv = co_await testing::StartServer(cfg);
    CO_ASSERT_TRUE(srv);
    const auto& handler = srv->listener->Handler();
    const std::string id = SessionIDText(std::as_bytes(std::span("idle-session-0001", 16)));
    auto r = co_await Send(srv->Addr(), id, "", false);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(handler->Sessions(), 1u);
    // Active within the idle time: kept.
    EXPECT_EQ(handler->ExpireIdle(Clock::now() - kSessionIdle), 0u);
    EXPECT_EQ(handler->Sessions(), 1u);
    // No request since then: ended, and a later request starts it afresh.
    EXPECT_EQ(handler->ExpireIdle(Clock::now() + 1s), 1u);
    EXPECT_EQ(handler->Sessions(), 0u);
    r = co_await Send(srv->Addr(), id, "", false);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(handler->Sessions(), 1u);

    // The table holds kMaxSessions; the next new id is refused, a known one still served.
    for (size_t i = handler->Sessions(); i < kMaxSessions; ++i) {
      CO_ASSERT_TRUE(handler->getSession("filler-" + std::to_string(i), std::nullopt));
    }
    auto refused = handler->getSession("one-too-many", std::nullopt);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "mekya: too many sessions");
    r = co_await Send(srv->Addr(), id, "", false);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The count is exactly the bound: neither the refused id nor the repeated request of the known
    // one added an entry.
    EXPECT_EQ(handler->ExpireIdle(Clock::now() + 1s), kMaxSessions);
    // The id refused before is accepted now, since expiry made room.
    EXPECT_TRUE(handler->getSession("one-too-many", std::nullopt));
    srv->Close();
  });
}

TEST(MekyaServer, IngestTakesTheBundlesBeforeACut) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto [ctx, cancel] = WithCancel(Context());
    // An empty owner is enough here, because the session uses its server just to leave the table
    // in Close.
    serverSession s(ctx, "id", std::nullopt, {}, Config{});
    // The last header announces five bytes and two follow, so the cut comes after two whole
    // datagrams.
    const std::string body = BundleOf("one") + BundleOf("two") + std::string("\x00\x05th", 4);
    auto r = co_await s.ingest(Bytes(body));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unexpected EOF");
    std::array<std::byte, 16> b;
    // Both datagrams are read back in order even though ingest reported an error.
    for (const char* want : {"one", "two"}) {
      auto n = co_await s.Read(b);
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), *n), want);
    }
    // Cancelling the parent ends the session through its derived context; the queue is empty by
    // now, so Read has nothing left to return.
    cancel();
    auto after = co_await s.Read(b);
    CO_ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Message(), "context canceled");
    auto late = co_await s.ingest(Bytes(BundleOf("x")));
    EXPECT_FALSE(late);
  });
}

TEST(MekyaServer, ResponseLimits) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    const std::string d600(600, 'd');
    // Size: a response ends once its bundles reach max-write-size.
    {
      Config cfg;
      cfg.MaxWriteSize = 1000;
      cfg.MaxWriteDurationMs = 5000;
      cfg.PacketWritingBuffer = 8;
      serverSession s(Context(), "id", std::nullopt, {}, cfg);
      // All three fit into the queue of eight, so it is the size limit and not a drop that keeps
      // the third from being sent.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(*s.Write(Bytes(d600)), 600u);
      RecordingWriter w;
      // A null signal means that no client departure can end the response, which leaves the limits
      // under test.
      co_await s.writeResponse(w, nullptr);
      // Each bundle is 600 + 2 bytes. After the first, 602 is below 1000; after the second, 1204
      // is not, and the response ends with the third datagram still queued.
      EXPECT_EQ(w.writes.size(), 2u);
      EXPECT_EQ(w.Bytes(), 1204u);
      EXPECT_EQ(s.WritingConnections(), 0u);
    }
    // Duration: no datagram, an empty response after max-write-duration-ms.
    {
      Config cfg;
      cfg.MaxWriteDurationMs = 30;
      serverSession s(Context(), "id", std::nullopt, {}, cfg);
      RecordingWriter w;
      const auto start = Clock::now();
      co_await s.writeResponse(w, nullptr);
      // Nothing is queued, so the response spends the whole time in its first wait.
      EXPECT_GE(Clock::now() - start, 30ms);
      EXPECT_TRUE(w.writes.empty());
    }
    // Queue: beyond packet-writing-buffer datagrams are dropped, yet reported written.
    {
      Config cfg;
      cfg.PacketWritingBuffer = 1;
      cfg.MaxWriteDurationMs = 20;
      serverSession s(Context(), "id", std::nullopt, {}, cfg);
      // "a" takes the single place, so "b" finds the queue full and is dropped, yet both calls
      // return 1.
      EXPECT_EQ(*s.Write(Bytes("a")), 1u);
      EXPECT_EQ(*s.Write(Bytes("b")), 1u);
      RecordingWriter w;
      co_await s.writeResponse(w, nullptr);
      // The literal is split because \x01a would be read as one hex escape, and the length 3 is
      // given because the string begins with a zero byte.
      EXPECT_EQ(w.writes, (std::vector<std::string>{std::string("\x00\x01"
                                                                "a",
                                                                3)}));
    }
  });
}

TEST(MekyaServer, NewestResponsesDisplaceTheOldest) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    Config cfg;
    cfg.MaxSimultaneousWriteConnection = 2;
    // Far longer than the test runs, so a response that ends here was displaced or saw the client
    // go, and did not time out.
    cfg.MaxWriteDurationMs = 5000;
    auto s = std::make_shared<serverSession>(Context(), "id", std::nullopt, std::weak_ptr<server>(), cfg);
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<int> ended;
    auto gone = notify::Signal::Make();
    for (int i = 0; i < 3; ++i) {
      boost::asio::co_spawn(
          ex,
          [s, i, &ended, gone]() -> netio::Task<void> {
            RecordingWriter w;
            co_await s->writeResponse(w, gone);
            ended.push_back(i);
          },
          boost::asio::detached);
      // Lets each response register before the next starts, which makes the order of displacement
      // certain.
      co_await net::testconn::Sleep(10ms);
    }
    // The third response makes three against a limit of two, so the front of the list, number 0,
    // is cancelled.
    EXPECT_EQ(ended, (std::vector<int>{0}));
    EXPECT_EQ(s->WritingConnections(), 2u);
    gone->Close();  // the client went away
    // Waits up to half a second (100 times 5 ms) for the two remaining responses to notice the
    // signal.
    for (int i = 0; i < 100 && ended.size() < 3; ++i) co_await net::testconn::Sleep(5ms);
    EXPECT_EQ(ended.size(), 3u);
  });
}

TEST(MekyaServer, PacketConnAddressesAndCut) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [ctx, cancel] = WithCancel(Context());
    auto pc = std::make_shared<wrappedPacketConn>(ctx, netio::Addr{});
    const auto remote = netio::ParseAddrPort("tcp", "127.0.0.1:4000");
    // Two sessions behind one client address stay apart.
    auto a =
        std::make_shared<serverSession>(ctx, "a", remote, std::weak_ptr<server>(), Config{.PacketWritingBuffer = 4});
    auto b =
        std::make_shared<serverSession>(ctx, "b", remote, std::weak_ptr<server>(), Config{.PacketWritingBuffer = 4});
    CO_ASSERT_TRUE(pc->addSession(a, ex));
    CO_ASSERT_TRUE(pc->addSession(b, ex));
    EXPECT_EQ(a->Addr().String(), "127.0.0.1:4000");
    EXPECT_EQ(a->Addr().network, "tcp");
    // The printed form is the same for both; the addresses differ in fqdn, which holds the session
    // id.
    EXPECT_NE(a->Addr(), b->Addr());

    // One datagram longer than the packet connection passes on, though well within the 65536-byte
    // buffer, so the cut seen below comes from the connection and not from the reader.
    CO_ASSERT_TRUE(co_await b->ingest(Bytes(BundleOf(std::string(2100, 'x')))));
    std::vector<std::byte> buf(65536);
    auto in = co_await pc->ReadFrom(buf);
    CO_ASSERT_TRUE(in);
    EXPECT_EQ(in->n, kMaxServerDatagram);
    EXPECT_EQ(in->from, b->Addr());
    // The reply goes to the address just received, which carries the id of b.
    CO_ASSERT_TRUE(co_await pc->WriteTo(Bytes("reply"), in->from));

    // The bare client address has no session id in it, so it matches neither session although both
    // share its ip and port.
    auto stranger = co_await pc->WriteTo(Bytes("x"), *remote);
    CO_ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().Message(), "use of closed network connection");

    // Nothing is queued any more, so the read can end just by its deadline.
    CO_ASSERT_TRUE(pc->SetReadDeadline(Clock::now() + 10ms));
    auto timeout = co_await pc->ReadFrom(buf);
    CO_ASSERT_FALSE(timeout);
    EXPECT_EQ(timeout.error().Message(), "i/o timeout");

    EXPECT_TRUE(pc->Close());
    auto c = std::make_shared<serverSession>(ctx, "c", std::nullopt, std::weak_ptr<server>(), Config{});
    auto closed = pc->addSession(c, ex);
    CO_ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), "use of closed network connection");
    // The test has not cancelled the parent context, so it is closing the packet connection that
    // ended both sessions.
    EXPECT_TRUE(a->ctx().Done() && b->ctx().Done());
  });
}

}  // namespace
}  // namespace zelk::mekya
