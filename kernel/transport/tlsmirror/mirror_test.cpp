#include "kernel/transport/tlsmirror/mirror.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/lingering_close.h"
#include "kernel/transport/tlsmirror/test_support.h"

namespace zelk::tlsmirror {
namespace {

using testing::AsBytes;
using testing::Cat;
using testing::ClientHello;
using testing::Opaque;
using testing::PassesUnchanged;
using testing::RandomOf;
using testing::ReadN;
using testing::Record;
using testing::ServerHello;
using testing::Text;
using zelk::testing::RunTask;

// True when the next read of c fails (the other end closed it).
netio::Task<bool> Ended(netio::ConnPtr c) {
  std::array<std::byte, 1> one;
  auto n = co_await c->Read(one);
  co_return !n;
}

// client endpoint ⇄ mirror ⇄ server endpoint, on one task's strand.
struct Rig {
  netio::ConnPtr client, server;
  std::shared_ptr<mirrorConn> m;
  void Close() {
    m->Close();
    (void)client->Close();
    (void)server->Close();
  }
};

netio::Task<Rig> MakeRig(messageHook c2s, messageHook s2c, Config config = {}, transmitHook c2sTx = nullptr,
                         transmitHook s2cTx = nullptr) {
  auto [client, clientSide] = co_await zelk::testing::TcpPair();
  auto [serverSide, server] = co_await zelk::testing::TcpPair();
  Rig r{client, server,
        mirrorConn::New(Context::Background(), clientSide, serverSide, std::move(c2s), std::move(s2c), config)};
  r.m->SetTransmitHooks(std::move(c2sTx), std::move(s2cTx));
  r.m->start(co_await boost::asio::this_coro::executor);
  co_return r;
}

// A mirror closed before it started (a client whose set-up failed after it was made) still
// closes both connections, though their creator holds them: each peer sees the end rather
// than a connection left open.
TEST(TlsMirrorMirrorTest, AMirrorClosedBeforeItStartedClosesBothConnections) {
  RunTask([]() -> netio::Task<void> {
    auto [client, clientSide] = co_await zelk::testing::TcpPair();
    auto [serverSide, server] = co_await zelk::testing::TcpPair();
    auto m = mirrorConn::New(Context::Background(), clientSide, serverSide, nullptr, nullptr, Config{});
    m->Close();
    for (auto peer : {client, server}) {
      (void)peer->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
      std::array<std::byte, 1> one;
      auto n = co_await peer->Read(one);
      CO_ASSERT_FALSE(n.has_value());
      EXPECT_FALSE(n.error().IsTimeout()) << "the connection was left open";
    }
    m.reset();
    (void)client->Close();
    (void)server->Close();
  });
}

TEST(TlsMirrorMirrorTest, AStreamThatIsNotTlsReachesBothEndsUnchanged) {
  RunTask([]() -> netio::Task<void> {
    auto made = co_await testing::MirrorPair::Make(testing::ConfigWith(), testing::ConfigWith());
    CO_ASSERT_TRUE(made);
    auto p = *made;
    const Bytes request = Text("GET / HTTP/1.1\r\nHost: example.test\r\n\r\n");
    CO_ASSERT_TRUE(co_await PassesUnchanged(p->fakeClient, p->fakeServer, request));
    const Bytes reply = Cat({Text("HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n"), Bytes(70000, 'z')});
    CO_ASSERT_TRUE(co_await PassesUnchanged(p->fakeServer, p->fakeClient, reply));
    EXPECT_FALSE(p->serverReady->Closed());
    // The end of one side ends the whole relay.
    (void)p->fakeClient->Close();
    EXPECT_TRUE(co_await Ended(p->fakeServer));
    p->Close();
  });
}

TEST(TlsMirrorMirrorTest, TheFirstRecordStreamsThroughAndTheHellosGiveTheRandoms) {
  RunTask([]() -> netio::Task<void> {
    Rig r = co_await MakeRig(nullptr, nullptr);
    const Bytes ch = ClientHello(RandomOf(1));
    // Ten bytes of the hello reach the server before the rest is even written.
    CO_ASSERT_TRUE(co_await r.client->Write(AsBytes(Bytes(ch.begin(), ch.begin() + 10))));
    auto head = co_await ReadN(r.server, 10);
    CO_ASSERT_TRUE(head);
    EXPECT_EQ(*head, Bytes(ch.begin(), ch.begin() + 10));
    CO_ASSERT_TRUE(co_await r.client->Write(AsBytes(Bytes(ch.begin() + 10, ch.end()))));
    auto rest = co_await ReadN(r.server, ch.size() - 10);
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, Bytes(ch.begin() + 10, ch.end()));
    EXPECT_EQ(r.m->handshakeRandom().error().Message(), "tlsmirror: handshake random is not ready");

    const Bytes sh = ServerHello(RandomOf(101), testing::kTls13Suite);
    CO_ASSERT_TRUE(co_await PassesUnchanged(r.server, r.client, sh));
    auto randoms = r.m->handshakeRandom();
    CO_ASSERT_TRUE(randoms);
    EXPECT_EQ(randoms->first, RandomOf(1));
    EXPECT_EQ(randoms->second, RandomOf(101));
    EXPECT_EQ(co_await r.m->explicitNonceOverhead(), 0u);

    // The first application-data record of a direction makes it ready for hidden records.
    EXPECT_FALSE(r.m->Ready(Direction::kS2C)->Closed());
    const Bytes data = Opaque(23, 200);
    CO_ASSERT_TRUE(co_await r.server->Write(AsBytes(data)));
    CO_ASSERT_TRUE(co_await ReadN(r.client, data.size()));
    EXPECT_TRUE(r.m->Ready(Direction::kS2C)->Closed());
    EXPECT_FALSE(r.m->Ready(Direction::kC2S)->Closed());
    r.Close();
  });
}

TEST(TlsMirrorMirrorTest, ThreeBytesOfAHeaderThenGarbageStillArriveWhole) {
  RunTask([]() -> netio::Task<void> {
    Rig r = co_await MakeRig(nullptr, nullptr);
    CO_ASSERT_TRUE(co_await r.client->Write(AsBytes(Bytes{22, 3, 1})));
    auto three = co_await ReadN(r.server, 3);
    CO_ASSERT_TRUE(three);
    // The length says 0x7878: too large for a record, so the rest is copied as it comes.
    const Bytes garbage = Text("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
    CO_ASSERT_TRUE(co_await PassesUnchanged(r.client, r.server, garbage));
    const Bytes more = Opaque(23, 30000);
    CO_ASSERT_TRUE(co_await PassesUnchanged(r.client, r.server, more));
    (void)r.client->Close();
    EXPECT_TRUE(co_await Ended(r.server));
    EXPECT_TRUE(r.m->Done()->Closed());
    r.Close();
  });
}

TEST(TlsMirrorMirrorTest, AnOversizedRecordAfterTheHandshakeTurnsTheDirectionIntoACopy) {
  RunTask([]() -> netio::Task<void> {
    auto made = co_await testing::MirrorPair::Make(testing::ConfigWith(), testing::ConfigWith());
    CO_ASSERT_TRUE(made);
    auto p = *made;
    CO_ASSERT_TRUE(co_await p->Handshake(testing::kTls13Suite));
    const Bytes odd = Cat({Bytes{23, 3, 3, 0xff, 0xff}, Bytes(100, 0x77), Opaque(23, 40)});
    CO_ASSERT_TRUE(co_await PassesUnchanged(p->fakeClient, p->fakeServer, odd));
    // The other direction still works record by record.
    const Bytes reply = Opaque(23, 500);
    CO_ASSERT_TRUE(co_await PassesUnchanged(p->fakeServer, p->fakeClient, reply));
    // The end of the copied stream ends the mirror.
    (void)p->fakeClient->Close();
    EXPECT_TRUE(co_await Ended(p->fakeServer));
    EXPECT_TRUE(co_await testing::ClosedWithin(p->served.mirror->Done(), std::chrono::seconds(2)));
    p->Close();
  });
}

TEST(TlsMirrorMirrorTest, WhatArrivedOfALastRecordIsDeliveredWhenASideEnds) {
  RunTask([]() -> netio::Task<void> {
    auto made = co_await testing::MirrorPair::Make(testing::ConfigWith(), testing::ConfigWith());
    CO_ASSERT_TRUE(made);
    auto p = *made;
    CO_ASSERT_TRUE(co_await p->Handshake(testing::kTls13Suite));
    // A whole record, then one cut short by the end of the client's stream: both mirrors
    // pass every byte on and end, and the server sees the end.
    const Bytes whole = Opaque(23, 200, 0x21), cut = Opaque(23, 900, 0x22);
    const Bytes sent = Cat({whole, Bytes(cut.begin(), cut.begin() + 300)});
    CO_ASSERT_TRUE(co_await p->fakeClient->Write(AsBytes(sent)));
    (void)p->fakeClient->Close();
    auto got = co_await ReadN(p->fakeServer, sent.size());
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, sent);
    EXPECT_TRUE(co_await Ended(p->fakeServer));
    EXPECT_TRUE(co_await testing::ClosedWithin(p->client->mirror()->Done(), std::chrono::seconds(2)));
    EXPECT_TRUE(co_await testing::ClosedWithin(p->served.mirror->Done(), std::chrono::seconds(2)));
    p->Close();
  });
}

TEST(TlsMirrorMirrorTest, AnAlertEndsTheMirrorAfterItIsDelivered) {
  RunTask([]() -> netio::Task<void> {
    auto made = co_await testing::MirrorPair::Make(testing::ConfigWith(), testing::ConfigWith());
    CO_ASSERT_TRUE(made);
    auto p = *made;
    CO_ASSERT_TRUE(co_await p->Handshake(testing::kTls13Suite));
    const Bytes alert = Opaque(21, 19);
    CO_ASSERT_TRUE(co_await PassesUnchanged(p->fakeServer, p->fakeClient, alert));
    EXPECT_TRUE(co_await Ended(p->fakeClient));
    EXPECT_TRUE(co_await Ended(p->fakeServer));
    EXPECT_TRUE(p->client->mirror()->Done()->Closed());
    EXPECT_TRUE(p->served.mirror->Done()->Closed());
    p->Close();
  });
}

TEST(TlsMirrorMirrorTest, AChangeCipherSpecBeforeTheServerHelloEndsRecordHandling) {
  RunTask([]() -> netio::Task<void> {
    Rig r = co_await MakeRig(nullptr, nullptr);
    const Bytes c2s = Cat({ClientHello(RandomOf(1)), Record(20, {1}), Opaque(23, 50)});
    CO_ASSERT_TRUE(co_await PassesUnchanged(r.client, r.server, c2s));
    const Bytes s2c = Cat({ServerHello(RandomOf(101), testing::kTls13Suite), Opaque(23, 60)});
    CO_ASSERT_TRUE(co_await r.server->Write(AsBytes(s2c)));
    CO_ASSERT_TRUE(co_await ReadN(r.client, s2c.size()));
    const Bytes late = Opaque(23, 70);
    CO_ASSERT_TRUE(co_await r.client->Write(AsBytes(late)));
    CO_ASSERT_TRUE(co_await ReadN(r.server, late.size()));
    // The server side went on record by record; the client side is a copy and never ready.
    EXPECT_TRUE(r.m->Ready(Direction::kS2C)->Closed());
    EXPECT_FALSE(r.m->Ready(Direction::kC2S)->Closed());
    r.Close();
  });
}

TEST(TlsMirrorMirrorTest, InboundHooksDropRecordsAndTheirErrorsTurnTheRestIntoACopy) {
  RunTask([]() -> netio::Task<void> {
    auto seen = std::make_shared<int>(0);
    messageHook hook = [seen](record* rec) -> netio::Task<Result<bool>> {
      ++*seen;
      const uint8_t mark = rec->fragment().empty() ? 0 : rec->fragment()[0];
      if (mark == 0xDD) co_return true;
      if (mark == 0xEE) co_return Fail(Error("refused"));
      co_return false;
    };
    Rig r = co_await MakeRig(hook, nullptr);
    const Bytes hello = ClientHello(RandomOf(1)), keep = Opaque(23, 40, 0x10), drop = Opaque(23, 40, 0xDD),
                fail = Opaque(23, 40, 0xEE), after = Opaque(23, 40, 0xDD);
    CO_ASSERT_TRUE(co_await r.client->Write(AsBytes(Cat({hello, keep, drop, fail, after}))));
    const Bytes expected = Cat({hello, keep, fail, after});
    auto got = co_await ReadN(r.server, expected.size());
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
    // The hello is not offered to the hook, and nothing after the error is.
    EXPECT_EQ(*seen, 3);
    r.Close();
  });
}

TEST(TlsMirrorMirrorTest, TransmitHooksSeeEveryRecordAndTheirErrorsEndTheMirror) {
  RunTask([]() -> netio::Task<void> {
    auto seen = std::make_shared<std::vector<size_t>>();
    transmitHook tx = [seen](record& rec) -> Result<bool> {
      seen->push_back(rec.fragment().size());
      if (rec.fragment().size() == 33) return true;
      if (rec.fragment().size() == 44) return Fail(Error("refused"));
      rec.fragment()[0] ^= 0xff;
      return false;
    };
    Rig r = co_await MakeRig(nullptr, nullptr, {}, nullptr, tx);
    const Bytes sh = ServerHello(RandomOf(101), testing::kTls13Suite), a = Opaque(23, 20), b = Opaque(23, 33),
                c = Opaque(23, 44);
    CO_ASSERT_TRUE(co_await r.server->Write(AsBytes(Cat({sh, a, b}))));
    Bytes changed = a;
    changed[5] ^= 0xff;
    auto got = co_await ReadN(r.client, sh.size() + a.size());
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, Cat({sh, changed}));
    CO_ASSERT_TRUE(co_await r.server->Write(AsBytes(c)));
    EXPECT_TRUE(co_await Ended(r.client));  // the dropped record never came, then the end
    EXPECT_EQ(*seen, (std::vector<size_t>{20, 33, 44}));
    r.Close();
  });
}

TEST(TlsMirrorMirrorTest, AServerHelloThatCannotBeReadLeavesTheOverheadUnknownUntilTheEnd) {
  RunTask([]() -> netio::Task<void> {
    Rig r = co_await MakeRig(nullptr, nullptr);
    const Bytes notHello = Record(22, {11, 0, 0, 2, 0xAA, 0xBB});
    CO_ASSERT_TRUE(co_await PassesUnchanged(r.server, r.client, notHello));
    auto answer = std::make_shared<std::optional<size_t>>();
    auto done = notify::Signal::Make();
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<mirrorConn> m, std::shared_ptr<std::optional<size_t>> out,
           std::shared_ptr<notify::Signal> d) -> netio::Task<void> {
          *out = co_await m->explicitNonceOverhead();
          d->Close();
        }(r.m, answer, done),
        boost::asio::detached);
    const Bytes more = Opaque(23, 10);
    CO_ASSERT_TRUE(co_await r.server->Write(AsBytes(more)));
    CO_ASSERT_TRUE(co_await ReadN(r.client, more.size()));
    EXPECT_FALSE(answer->has_value());
    r.m->Close();
    (void)co_await done->Wait();
    EXPECT_EQ(*answer, std::optional<size_t>(0));
    r.Close();
  });
}

TEST(TlsMirrorMirrorTest, InsertWaitsForRoomAndEndsAtTheDeadlineTheContextOrTheMirror) {
  RunTask([]() -> netio::Task<void> {
    Rig r = co_await MakeRig(nullptr, nullptr);
    auto deadline = notify::Signal::Make();
    // No writer runs before the first record, so the queue fills up.
    for (size_t i = 0; i < mirrorConn::kInsertQueueCapacity; ++i) {
      auto in =
          co_await r.m->Insert(Direction::kC2S, record::WithFragment(23, {3, 3}, 1), Context::Background(), deadline);
      CO_ASSERT_TRUE(in);
    }
    // Taken before the timer is armed: a thread preempted between the two would otherwise
    // see the deadline come early by however long it waited.
    const auto start = Clock::now();
    auto timer = AfterFunc(std::chrono::milliseconds(50), [deadline] { deadline->Close(); });
    auto late =
        co_await r.m->Insert(Direction::kC2S, record::WithFragment(23, {3, 3}, 1), Context::Background(), deadline);
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "i/o timeout");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));

    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto canceled = co_await r.m->Insert(Direction::kS2C, record::WithFragment(23, {3, 3}, 1), ctx, nullptr);
    CO_ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().Message(), "context canceled");

    r.m->Close();
    auto gone =
        co_await r.m->Insert(Direction::kS2C, record::WithFragment(23, {3, 3}, 1), Context::Background(), nullptr);
    CO_ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Message(), "context canceled");
    r.Close();
  });
}

// The mirror's scope ends on another thread (its parent's cancel), whose close of a connection
// holds that thread: the mirror's tasks see the end and let go meanwhile, and the connection
// must still be destroyed on the mirror's own thread, not by the ending thread's close watcher.
TEST(TlsMirrorMirrorTest, AConnectionClosedByTheEndingThreadIsDestroyedOnTheMirrorsThread) {
  std::future<std::thread::id> destroyed;
  std::thread::id mirrorThread;
  RunTask([&]() -> netio::Task<void> {
    using namespace std::chrono_literals;
    mirrorThread = std::this_thread::get_id();
    auto [client, clientSide] = co_await zelk::testing::TcpPair();
    auto [serverSide, server] = co_await zelk::testing::TcpPair();
    auto lingering = std::make_shared<zelk::testing::LingeringCloseConn>(std::move(serverSide));
    destroyed = lingering->DestroyedOn();
    auto [parent, cancel] = WithCancel(Context::Background());
    auto m = mirrorConn::New(parent, clientSide, std::move(lingering), nullptr, nullptr, Config{});
    m->start(co_await boost::asio::this_coro::executor);
    std::thread ender([cancel = std::move(cancel)] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    EXPECT_TRUE(co_await Ended(client));
    EXPECT_TRUE(co_await Ended(server));
    // The mirror goes once both of its tasks have ended; the ender may still be closing.
    const std::weak_ptr<mirrorConn> gone = m;
    m.reset();
    clientSide.reset();
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 500 && !gone.expired(); ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_TRUE(gone.expired());
    ender.join();  // done with the connections by now, whoever holds them
    (void)client->Close();
    (void)server->Close();
  });
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), mirrorThread);
}

}  // namespace
}  // namespace zelk::tlsmirror
