#include "kernel/transport/sudoku/obfs/httpmask/preconnect.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::sudoku::httpmask {
namespace {

using zelk::testing::RunTask;
using SignalPtr = std::shared_ptr<notify::Signal>;

// A loopback listener that counts the connections really opened; each accepted connection is
// read on its own strand until the client closes it, which raises its signal.
struct CountingListener {
  struct State {
    std::shared_ptr<netio::TcpListener> listener;
    std::mutex mu;
    std::vector<SignalPtr> accepted;  // per connection: raised when the client closed it
    SignalPtr changed = notify::Signal::Make();
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  netio::Task<void> start() {
    auto ex = co_await boost::asio::this_coro::executor;
    st->listener = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(ex, accept(st), boost::asio::detached);
  }
  static netio::Task<void> watch(netio::ConnPtr c, SignalPtr closed) {
    std::vector<std::byte> b(16);
    while (co_await c->Read(b)) {
    }
    closed->Close();
    (void)c->Close();
  }
  static netio::Task<void> accept(std::shared_ptr<State> st) {
    for (;;) {
      auto a = co_await st->listener->Accept();
      if (!a) co_return;
      auto closed = notify::Signal::Make();
      boost::asio::co_spawn(a->executor, watch(a->conn, closed), boost::asio::detached);
      std::lock_guard lock(st->mu);
      st->accepted.push_back(closed);
      st->changed->Close();
      st->changed = notify::Signal::Make();
    }
  }
  // Waits until n connections have been accepted; returns the closed signal of the n-th
  // (1-based).
  netio::Task<SignalPtr> accepted(size_t n) {
    for (;;) {
      SignalPtr sig;
      {
        std::lock_guard lock(st->mu);
        if (st->accepted.size() >= n) co_return st->accepted[n - 1];
        sig = st->changed;
      }
      (void)co_await sig->Wait();
    }
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(st->listener->LocalAddr().port); }
  ~CountingListener() {
    if (st->listener) (void)st->listener->Close();
  }
};

// True once the client has closed the connection.
netio::Task<bool> peerClosed(const SignalPtr& closed) { co_return co_await closed->Wait(); }

// A dial operation that records every address asked for. Until its gate opens a dial waits;
// failing dials return an error instead of connecting, others connect to the listener.
struct RecordingDial {
  struct State {
    std::mutex mu;
    std::vector<std::string> addresses;
    SignalPtr gate;
    bool fail = false;
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  DialFunc func() const {
    return [st = st](Context, std::string, std::string address) -> netio::Task<Result<netio::ConnPtr>> {
      SignalPtr gate;
      bool fail = false;
      {
        std::lock_guard lock(st->mu);
        st->addresses.push_back(address);
        gate = st->gate;
        fail = st->fail;
      }
      if (gate) (void)co_await gate->Wait();
      if (fail) co_return Fail(Error("dial tcp " + address + ": refused for the test"));
      auto hp = netio::SplitHostPort(address);
      if (!hp) co_return Fail(Error("dial tcp " + address + ": bad address"));
      boost::system::error_code ec;
      auto ip = boost::asio::ip::make_address(hp->first, ec);
      if (ec) co_return Fail(Error("dial tcp " + address + ": not an IP"));
      co_return co_await netio::DialTCP(netio::Addr::FromIP("tcp", ip, uint16_t(std::stoi(hp->second))));
    };
  }
  size_t count() {
    std::lock_guard lock(st->mu);
    return st->addresses.size();
  }
  std::vector<std::string> addresses() {
    std::lock_guard lock(st->mu);
    return st->addresses;
  }
};

// The dial of the pool's pre-connections: the dialer's fresh dial of its URL host.
preparedConnPool::ConnDial freshDial(std::shared_ptr<preconnectDialer> d, std::string urlHost) {
  return [d, urlHost](Context c) { return d->dialFresh(std::move(c), "tcp", urlHost); };
}

constexpr const char* kURLHost = "tunnel.example:443";

// A listener, a dial operation recording what it is asked, a limiter of the test's own, and a
// pool with its dialer of the URL host to that listener.
struct PoolRig {
  CountingListener srv;
  RecordingDial rec;
  std::shared_ptr<preconnectLimiter> limiter = std::make_shared<preconnectLimiter>();
  std::shared_ptr<preparedConnPool> pool;
  std::shared_ptr<preconnectDialer> d;

  netio::Task<void> start() {
    co_await srv.start();
    std::tie(pool, d) = addPool();
  }
  // One more pool over the same limiter, listener and dial operation.
  std::pair<std::shared_ptr<preparedConnPool>, std::shared_ptr<preconnectDialer>> addPool(std::string dialAddr = {}) {
    auto p = std::make_shared<preparedConnPool>(limiter);
    auto dialer = std::make_shared<preconnectDialer>(kURLHost, dialAddr.empty() ? srv.address() : dialAddr,
                                                     "tunnel.example", nullptr, rec.func(), p);
    return {p, dialer};
  }
};

// Fills and waits for the fill's completion.
netio::Task<void> fillAndWait(preparedConnPool& pool, int count, preparedConnPool::ConnDial dial) {
  auto done = notify::Signal::Make();
  pool.fill(
      Context::Background(), count, std::move(dial), [done] { done->Close(); },
      co_await boost::asio::this_coro::executor);
  (void)co_await done->Wait();
}

// Lets every other ready task of the strand run until it suspends.
netio::Task<void> yieldOnce() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// A shared client serves tasks of several strands, and a socket may be used only on the strand
// that opened it: a dial from another strand never gets that connection (it dials its own and
// preconnects its own), while the opener still does.
TEST(SudokuPreconnectPool, ParkedConnectionsServeOnlyTheirOwnStrand) {
  auto out = RunTask([]() -> netio::Task<std::string> {
    PoolRig rig;
    co_await rig.start();
    auto& [srv, rec, limiter, pool, d] = rig;
    const auto home = co_await boost::asio::this_coro::executor;
    auto* strand = home.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
    if (strand == nullptr) co_return "not on a strand";
    const boost::asio::any_io_executor other = boost::asio::make_strand(strand->get_inner_executor());
    co_await fillAndWait(*pool, 1, freshDial(d, kURLHost));
    if (pool->parked() != 1 || rec.count() != 1) co_return "parked " + std::to_string(pool->parked());

    auto onOther = [&]() -> netio::Task<std::string> {
      // Another strand's fill opens its own connection beside the one parked for home.
      co_await fillAndWait(*pool, 1, freshDial(d, kURLHost));
      if (pool->parked() != 2 || rec.count() != 2) co_return "other's fill dialled " + std::to_string(rec.count());
      for (int i = 0; i < 2; ++i) {
        auto c = co_await d->dialContext(Context::Background(), "tcp", kURLHost);
        if (!c || !*c) co_return "other's dial " + std::to_string(i);
        // Only the socket opened here is used here.
        if (auto w = co_await (*c)->Write(std::as_bytes(std::span("x", 1))); !w) co_return "write failed";
        (void)(*c)->Close();
      }
      co_return "ok";
    };
    const std::string there = co_await boost::asio::co_spawn(other, onOther(), boost::asio::use_awaitable);
    if (there != "ok") co_return there;
    // The first dial there took its own parked connection, the second went out fresh; home's
    // connection stayed parked for home.
    if (rec.count() != 3 || pool->parked() != 1) co_return "after other: dialled " + std::to_string(rec.count());
    auto mine = co_await d->dialContext(Context::Background(), "tcp", kURLHost);
    if (!mine || !*mine) co_return "home's dial";
    if (rec.count() != 3 || pool->parked() != 0) co_return "home dialled fresh";
    (void)(*mine)->Close();
    pool->close();
    co_return "ok";
  });
  EXPECT_EQ(out, "ok");
}

// Parked connections serve the URL host's dials without opening new ones, oldest first;
// other addresses are dialled as given.
TEST(SudokuPreconnectPool, ParkedConnectionsServeDialsOfTheURLHost) {
  auto out = RunTask([]() -> netio::Task<std::string> {
    PoolRig rig;
    co_await rig.start();
    auto& [srv, rec, limiter, pool, d] = rig;
    co_await fillAndWait(*pool, 3, freshDial(d, kURLHost));
    (void)co_await srv.accepted(3);
    if (pool->parked() != 3 || limiter->inUse() != 3) co_return "parked " + std::to_string(pool->parked());
    // A second fill with the same count finds them all parked and dials nothing.
    co_await fillAndWait(*pool, 3, freshDial(d, kURLHost));
    std::vector<netio::ConnPtr> taken;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await d->dialContext(Context::Background(), "tcp", kURLHost);
      if (!c || !*c) co_return "take " + std::to_string(i);
      taken.push_back(*c);
    }
    if (rec.count() != 3 || limiter->inUse() != 0) co_return "taking dialled: " + std::to_string(rec.count());
    // Nothing parked or pending: the next dial goes out, to the dial address.
    auto fresh = co_await d->dialContext(Context::Background(), "tcp", kURLHost);
    if (!fresh) co_return "fresh: " + fresh.error().Message();
    (void)co_await srv.accepted(4);
    // Another address is never served from the pool nor mapped.
    co_await fillAndWait(*pool, 1, freshDial(d, kURLHost));
    auto other = co_await d->dialContext(Context::Background(), "tcp", "bad-host:1");
    if (other) co_return "other address connected";
    const auto a = rec.addresses();
    if (a.size() != 6 || a[3] != srv.address() || a[5] != "bad-host:1" || pool->parked() != 1) {
      co_return "addresses " + std::to_string(a.size());
    }
    for (auto& c : taken) (void)c->Close();
    (void)(*fresh)->Close();
    pool->close();
    co_return "ok";
  });
  EXPECT_EQ(out, "ok");
}

// A dial that arrives while pre-connections are pending waits for them instead of dialling
// again; when they all fail it dials fresh.
TEST(SudokuPreconnectPool, PendingPreconnectionsAreAwaited) {
  struct Case {
    bool predialsFail;
    size_t dials;  // in all, the waiting dial's included
  } cases[] = {{false, 2}, {true, 3}};
  for (const auto& c : cases) {
    auto out = RunTask([&]() -> netio::Task<std::string> {
      PoolRig rig;
      co_await rig.start();
      auto& [srv, rec, limiter, pool, d] = rig;
      rec.st->gate = notify::Signal::Make();
      rec.st->fail = c.predialsFail;
      auto filled = notify::Signal::Make();
      auto ex = co_await boost::asio::this_coro::executor;
      pool->fill(
          Context::Background(), 2, freshDial(d, kURLHost), [filled] { filled->Close(); }, ex);
      if (pool->pending() != 2) co_return "pending " + std::to_string(pool->pending());
      Result<netio::ConnPtr> got = Fail(Error("not yet"));
      auto tookSig = notify::Signal::Make();
      boost::asio::co_spawn(
          ex,
          [&]() -> netio::Task<void> {
            got = co_await d->dialContext(Context::Background(), "tcp", kURLHost);
            tookSig->Close();
          },
          boost::asio::detached);
      co_await yieldOnce();
      co_await yieldOnce();
      if (tookSig->Closed() || rec.count() != 2) co_return "taker did not wait: " + std::to_string(rec.count());
      // The fresh dial of the failing case must connect.
      {
        std::lock_guard lock(rec.st->mu);
        rec.st->gate->Close();
        rec.st->gate = nullptr;
        rec.st->fail = false;  // the waiting pre-dials took theirs already
      }
      (void)co_await tookSig->Wait();
      (void)co_await filled->Wait();
      if (!got || !*got) co_return "taker: " + (got ? std::string("nothing") : got.error().Message());
      (void)(*got)->Close();
      pool->close();
      if (rec.count() != c.dials) co_return "dials " + std::to_string(rec.count());
      if (limiter->inUse() != 0) co_return "limiter held";
      co_return "ok";
    });
    EXPECT_EQ(out, "ok") << "predials fail: " << c.predialsFail;
  }
}

// A connection nobody takes is closed after its lifetime and its limiter entry is free again.
TEST(SudokuPreconnectPool, UntakenConnectionExpires) {
  auto out = RunTask([]() -> netio::Task<std::string> {
    PoolRig rig;
    co_await rig.start();
    auto& [srv, rec, limiter, pool, d] = rig;
    const auto start = Clock::now();
    co_await fillAndWait(*pool, 1, freshDial(d, kURLHost));
    auto server = co_await srv.accepted(1);
    if (limiter->inUse() != 1) co_return "limiter not held";
    if (!co_await peerClosed(server)) co_return "read data";
    const auto lived = Clock::now() - start;
    if (lived < kPreparedConnLifetime - std::chrono::milliseconds(50)) co_return "closed early";
    if (pool->parked() != 0 || limiter->inUse() != 0) co_return "still held";
    // Nothing left: a dial goes out.
    auto c = co_await d->dialContext(Context::Background(), "tcp", kURLHost);
    if (!c || rec.count() != 2) co_return "after expiry";
    (void)(*c)->Close();
    co_return "ok";
  });
  EXPECT_EQ(out, "ok");
}

// The limiter bounds the pre-connections of all pools together: past 64 nothing is dialled,
// nothing is left pending, and a dial goes out at once.
TEST(SudokuPreconnectPool, LimiterBoundsAllPools) {
  auto out = RunTask([]() -> netio::Task<std::string> {
    PoolRig rig;
    co_await rig.start();
    auto& [srv, rec, limiter, pool, d] = rig;
    std::vector<std::shared_ptr<preparedConnPool>> pools{pool};
    std::vector<std::shared_ptr<preconnectDialer>> dialers{d};
    for (int i = 1; i < 3; ++i) {
      auto [p, pd] = rig.addPool();
      pools.push_back(p);
      dialers.push_back(pd);
    }
    co_await fillAndWait(*pools[0], 40, freshDial(dialers[0], kURLHost));
    co_await fillAndWait(*pools[1], 30, freshDial(dialers[1], kURLHost));
    if (pools[0]->parked() != 40 || pools[1]->parked() != 24 || rec.count() != 64 || limiter->inUse() != 64) {
      co_return "parked " + std::to_string(pools[1]->parked()) + " dials " + std::to_string(rec.count());
    }
    co_await fillAndWait(*pools[2], 3, freshDial(dialers[2], kURLHost));
    if (rec.count() != 64 || pools[2]->pending() != 0 || pools[2]->parked() != 0) co_return "65th dialled";
    auto c = co_await dialers[2]->dialContext(Context::Background(), "tcp", kURLHost);
    if (!c || !*c || rec.count() != 65) co_return "fresh dial";
    (void)co_await srv.accepted(65);
    // A taken connection gives its entry back, and so does closing a pool.
    auto t = co_await dialers[0]->dialContext(Context::Background(), "tcp", kURLHost);
    if (!t || limiter->inUse() != 63) co_return "take did not release";
    pools[0]->close();
    pools[1]->clearIdle();
    if (limiter->inUse() != 0) co_return "close did not release: " + std::to_string(limiter->inUse());
    // Emptied, not closed: it parks again.
    co_await fillAndWait(*pools[1], 2, freshDial(dialers[1], kURLHost));
    if (pools[1]->parked() != 2 || limiter->inUse() != 2) co_return "refill";
    pools[1]->close();
    (void)(*c)->Close();
    (void)(*t)->Close();
    co_return "ok";
  });
  EXPECT_EQ(out, "ok");
}

// Closing wakes a dial waiting for a pending pre-connection (it then dials fresh), closes the
// parked connections, and a pre-connection finishing afterwards is closed, not parked.
TEST(SudokuPreconnectPool, CloseWakesWaitersAndClosesConnections) {
  auto out = RunTask([]() -> netio::Task<std::string> {
    PoolRig rig;
    co_await rig.start();
    auto& [srv, rec, limiter, pool, d] = rig;
    auto ex = co_await boost::asio::this_coro::executor;
    co_await fillAndWait(*pool, 2, freshDial(d, kURLHost));
    auto parked1 = co_await srv.accepted(1);
    auto parked2 = co_await srv.accepted(2);
    pool->close();
    if (!co_await peerClosed(parked1) || !co_await peerClosed(parked2)) co_return "parked not closed";
    if (limiter->inUse() != 0) co_return "parked entries held";
    if (auto t = co_await pool->take(Context::Background()); !t || *t) co_return "closed pool handed out";
    co_await fillAndWait(*pool, 2, freshDial(d, kURLHost));
    if (rec.count() != 2) co_return "closed pool dialled";

    auto [pool2, d2] = rig.addPool();
    rec.st->gate = notify::Signal::Make();
    auto filled = notify::Signal::Make();
    pool2->fill(
        Context::Background(), 1, freshDial(d2, kURLHost), [filled] { filled->Close(); }, ex);
    Result<netio::ConnPtr> got = Fail(Error("not yet"));
    auto taken = notify::Signal::Make();
    boost::asio::co_spawn(
        ex,
        [&]() -> netio::Task<void> {
          got = co_await pool2->take(Context::Background());
          taken->Close();
        },
        boost::asio::detached);
    co_await yieldOnce();
    if (taken->Closed()) co_return "taker did not wait";
    pool2->close();
    (void)co_await taken->Wait();
    if (!got || *got) co_return "woken taker got a connection";
    rec.st->gate->Close();
    (void)co_await filled->Wait();
    auto late = co_await srv.accepted(3);
    if (!co_await peerClosed(late)) co_return "late pre-connection kept";
    if (pool2->parked() != 0 || limiter->inUse() != 0) co_return "late entry held";
    co_return "ok";
  });
  EXPECT_EQ(out, "ok");
}

// A taker whose context ends while it waits gets the context's error.
TEST(SudokuPreconnectPool, WaitingTakerEndsWithItsContext) {
  auto out = RunTask([]() -> netio::Task<std::string> {
    PoolRig rig;
    co_await rig.start();
    auto& [srv, rec, limiter, pool, d] = rig;
    rec.st->gate = notify::Signal::Make();
    rec.st->fail = true;
    auto filled = notify::Signal::Make();
    auto [ctx, cancel] = WithCancel(Context::Background());
    pool->fill(
        Context::Background(), 1, freshDial(d, kURLHost), [filled] { filled->Close(); },
        co_await boost::asio::this_coro::executor);
    auto [tctx, tcancel] = WithTimeout(ctx, std::chrono::milliseconds(20));
    auto got = co_await d->dialContext(tctx, "tcp", kURLHost);
    if (got || !got.error().IsTimeout())
      co_return "taker: " + (got ? std::string("connection") : got.error().Message());
    if (rec.count() != 1) co_return "taker dialled";
    rec.st->gate->Close();
    (void)co_await filled->Wait();
    if (limiter->inUse() != 0 || pool->pending() != 0) co_return "failed pre-dial held";
    co_return "ok";
  });
  EXPECT_EQ(out, "ok");
}

}  // namespace
}  // namespace zelk::sudoku::httpmask
