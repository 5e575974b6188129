#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/deadline/half_close_pipe.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::deadline {
namespace {

namespace asio = boost::asio;
using netio::Addr;
using netio::ConnPtr;
using netio::Task;
using namespace std::chrono_literals;
using testing::TcpPair;

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string AsString(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

Task<void> Sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads once into a buffer of `size` bytes; the text read, or "error: <message>".
Task<std::string> ReadText(netio::Conn& c, size_t size) {
  std::vector<std::byte> buf(size);
  auto n = co_await c.Read(buf);
  if (!n) co_return "error: " + n.error().Message();
  co_return AsString(std::span(buf).first(*n));
}

TEST(PipeDeadline, SetMovesBetweenOpenArmedAndExpired) {
  testing::RunTask([]() -> Task<void> {
    PipeDeadline d;
    EXPECT_FALSE(d.Wait()->Closed());
    d.Set(Clock::now() - 1ms);
    auto expired = d.Wait();
    EXPECT_TRUE(expired->Closed());
    d.Set(netio::kNoDeadline);  // cleared: a fresh open signal
    EXPECT_FALSE(d.Wait()->Closed());
    EXPECT_TRUE(expired->Closed());

    // Two quick sets: only the second timer stays armed.
    auto t0 = Clock::now();
    d.Set(t0 + 20ms);
    d.Set(t0 + 400ms);
    co_await Sleep(60ms);
    if (Clock::now() < t0 + 380ms) {
      EXPECT_FALSE(d.Wait()->Closed());
    }
    CO_ASSERT_TRUE(co_await d.Wait()->Wait());
    EXPECT_GE(Clock::now(), t0 + 395ms);
  });
}

TEST(DeadlineConn, TimedOutReadLosesNothing) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto c = NewConn(a);
    EXPECT_TRUE(IsConn(c));
    EXPECT_TRUE(c->ReaderReplaceable());
    auto start = Clock::now();
    CO_ASSERT_TRUE(c->SetReadDeadline(start + 50ms));
    EXPECT_FALSE(c->ReaderReplaceable());  // a deadline is set
    auto r = co_await ReadText(*c, 4);
    EXPECT_EQ(r, "error: i/o timeout");
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_FALSE(c->ReaderReplaceable());  // the background read is in flight

    CO_ASSERT_TRUE(co_await b->Write(AsBytes("0123456789")));
    CO_ASSERT_TRUE(c->SetReadDeadline(netio::kNoDeadline));
    // The background read took the 10 bytes with a 4-byte region; they come out 4 bytes at
    // a time, the rest straight from the socket.
    EXPECT_EQ(co_await ReadText(*c, 4), "0123");
    EXPECT_EQ(co_await ReadText(*c, 4), "4567");
    EXPECT_EQ(co_await ReadText(*c, 4), "89");
    EXPECT_TRUE(c->ReaderReplaceable());
  });
}

TEST(DeadlineConn, HalfCloseReachesTheStream) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto c = NewConn(a);
    EXPECT_TRUE(c->SupportsCloseWrite());
    CO_ASSERT_TRUE(c->CloseWrite());
    EXPECT_EQ(co_await ReadText(*b, 8), "error: EOF");
    // The other direction stays open.
    CO_ASSERT_TRUE(co_await b->Write(AsBytes("back")));
    EXPECT_EQ(co_await ReadText(*c, 8), "back");
  });
}

TEST(DeadlineConn, PendingResultIsCutToTheReadersBuffer) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto c = NewConn(a);
    CO_ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 20ms));
    EXPECT_EQ(co_await ReadText(*c, 64), "error: i/o timeout");
    CO_ASSERT_TRUE(co_await b->Write(AsBytes("0123456789")));
    co_await Sleep(10ms);
    // Still past the deadline: the pending result waits.
    EXPECT_EQ(co_await ReadText(*c, 4), "error: i/o timeout");
    CO_ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 1s));
    EXPECT_EQ(co_await ReadText(*c, 4), "0123");
    EXPECT_EQ(co_await ReadText(*c, 4), "4567");
    EXPECT_FALSE(c->ReaderReplaceable());  // two bytes still pending
    auto buf = buf::Buffer::New(64);
    CO_ASSERT_TRUE(co_await c->ReadBuffer(buf));
    EXPECT_EQ(AsString(buf.Bytes()), "89");
  });
}

TEST(DeadlineConn, BackgroundErrorIsDeliveredByTheNextRead) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto c = NewConn(a);
    CO_ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 20ms));
    EXPECT_EQ(co_await ReadText(*c, 8), "error: i/o timeout");
    (void)b->Close();  // the background read ends with end of stream
    co_await Sleep(20ms);
    CO_ASSERT_TRUE(c->SetReadDeadline(netio::kNoDeadline));
    EXPECT_EQ(co_await ReadText(*c, 8), "error: EOF");
    EXPECT_TRUE(c->ReaderReplaceable());
  });
}

TEST(DeadlineConn, PastDeadlineFailsAtOnceThenReadingContinues) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto c = NewConn(a);
    auto start = Clock::now();
    CO_ASSERT_TRUE(c->SetReadDeadline(start - 1s));
    EXPECT_EQ(co_await ReadText(*c, 8), "error: i/o timeout");
    EXPECT_LT(Clock::now() - start, 900ms);  // no waiting for a timer, even on a loaded machine
    CO_ASSERT_TRUE(c->SetReadDeadline(netio::kNoDeadline));
    CO_ASSERT_TRUE(co_await b->Write(AsBytes("abc")));
    EXPECT_EQ(co_await ReadText(*c, 8), "abc");
  });
}

TEST(DeadlineConn, DeadlineDuringBlockedDirectReadWakesItAndEmulationGoesOn) {
  testing::RunTask([]() -> Task<void> {
    auto [p, q] = Pipe();  // the pipe has deadlines of its own
    auto c = NewConn(p);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](ConnPtr c) -> Task<void> {
          co_await Sleep(20ms);
          EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 20ms));
        }(c),
        asio::detached);
    // A read without deadline goes straight to the pipe; only its own deadline wakes it.
    EXPECT_EQ(co_await ReadText(*c, 8), "error: read pipe: i/o timeout");
    // The emulation still holds the deadline that passed: the next read fails at once
    // without reaching the pipe.
    EXPECT_FALSE(c->ReaderReplaceable());
    EXPECT_EQ(co_await ReadText(*c, 8), "error: i/o timeout");
    // Cleared: the pipe's own deadline was taken back, so a direct read gets the bytes.
    CO_ASSERT_TRUE(c->SetReadDeadline(netio::kNoDeadline));
    EXPECT_TRUE(c->ReaderReplaceable());
    asio::co_spawn(
        ex, [](ConnPtr q) -> Task<void> { EXPECT_TRUE(co_await q->Write(AsBytes("abc"))); }(q), asio::detached);
    EXPECT_EQ(co_await ReadText(*c, 8), "abc");
  });
}

// A stream with no deadlines of its own (a multiplexed stream, say): it refuses them.
class NoDeadlineConn final : public netio::Conn {
 public:
  explicit NoDeadlineConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<std::byte> p) override { return inner_->Read(p); }
  Task<Result<size_t>> Write(std::span<const std::byte> p) override { return inner_->Write(p); }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint) override { return Fail(Unsupported()); }
  Result<void> SetWriteDeadline(TimePoint) override { return Fail(Unsupported()); }
  static Error Unsupported() { return Error("deadline not supported", ErrorKind::kUnsupported); }

 private:
  ConnPtr inner_;
};

TEST(DeadlineConn, DeadlineDuringDirectReadKeepsLaterReadsTimed) {
  testing::RunTask([]() -> Task<void> {
    auto [p, q] = Pipe();
    auto c = NewConn(std::make_shared<NoDeadlineConn>(p));
    auto finished = std::make_shared<bool>(false);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](ConnPtr c, ConnPtr q, std::shared_ptr<bool> finished) -> Task<void> {
          co_await Sleep(20ms);
          // Nothing can wake the blocked read: the wrapped connection says so.
          auto r = c->SetReadDeadline(Clock::now() + 10ms);
          EXPECT_FALSE(r);
          if (!r) EXPECT_EQ(r.error().Kind(), ErrorKind::kUnsupported);
          co_await Sleep(20ms);
          EXPECT_TRUE(co_await q->Write(AsBytes("late")));
          // A read that hangs instead of timing out is ended here.
          for (int i = 0; i < 300 && !*finished; ++i) co_await Sleep(10ms);
          (void)q->Close();
        }(c, q, finished),
        asio::detached);
    EXPECT_EQ(co_await ReadText(*c, 8), "late");
    // The deadline has passed and the emulation times this read.
    EXPECT_EQ(co_await ReadText(*c, 8), "error: i/o timeout");
    auto start = Clock::now();
    CO_ASSERT_TRUE(c->SetReadDeadline(start + 30ms));
    EXPECT_EQ(co_await ReadText(*c, 8), "error: i/o timeout");
    EXPECT_GE(Clock::now() - start, 30ms);
    *finished = true;
  });
}

// Reads race with threads that set and clear the deadline; each thread's last call sets one,
// so every read must end with a timeout. A deadline lost between the reader deciding on a
// direct read and a setter deciding that no read is blocked would leave the read hanging.
TEST(DeadlineConn, ConcurrentSettersNeverLoseTheDeadline) {
  constexpr int kSetters = 3;
  constexpr int kRounds = 1000;
  Runtime rt(2);
  rt.Start();
  ConnPtr c;                         // the round's connection, set while the setters wait
  std::barrier round(kSetters + 1);  // setters and the test: at the start and end of a round
  std::barrier go(kSetters + 1);     // setters and the reader: start together
  std::atomic<bool> stop{false};
  auto jitter = [](std::minstd_rand& rng) {
    for (volatile unsigned n = rng() % 2000; n > 0; n = n - 1) {
    }
  };
  std::vector<std::thread> setters;
  for (int i = 0; i < kSetters; ++i) {
    setters.emplace_back([&, i] {
      std::minstd_rand rng(static_cast<unsigned>(i) + 1);
      for (;;) {
        round.arrive_and_wait();
        if (stop.load()) return;
        go.arrive_and_wait();
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
          jitter(rng);
          if (rng() % 2) {
            (void)c->SetReadDeadline(netio::kNoDeadline);
          } else {
            (void)c->SetReadDeadline(Clock::now() + std::chrono::microseconds(rng() % 2000));
          }
        }
        jitter(rng);
        (void)c->SetReadDeadline(Clock::now() + 1ms);
        round.arrive_and_wait();
      }
    });
  }
  int hung = 0;
  for (int i = 0; i < kRounds && hung == 0; ++i) {
    auto [p, q] = Pipe();  // a silent peer: only a deadline ends the read
    c = NewConn(p);
    // Shared with the completion, which may still be inside set_value when get() returns.
    auto done = std::make_shared<std::promise<Result<size_t>>>();
    auto result = done->get_future();
    asio::co_spawn(
        rt.MakeStrand(),
        [](ConnPtr c, std::barrier<>* go) -> Task<Result<size_t>> {
          go->arrive_and_wait();
          std::array<std::byte, 8> b{};
          co_return co_await c->Read(b);
        }(c, &go),
        [done](std::exception_ptr, Result<size_t> r) { done->set_value(std::move(r)); });
    round.arrive_and_wait();
    round.arrive_and_wait();  // the setters are done: the last call set a deadline
    if (result.wait_for(2s) != std::future_status::ready) ++hung;
    // Ends a hanging read (with the closed-pipe error) and the background read of a timed
    // out one.
    (void)p->Close();
    auto r = result.get();
    EXPECT_FALSE(r) << "round " << i;
    if (!r) EXPECT_TRUE(r.error().IsTimeout()) << "round " << i << ": " << r.error().Message();
  }
  EXPECT_EQ(hung, 0) << "a read lost its deadline";
  stop.store(true);
  round.arrive_and_wait();
  for (auto& t : setters) t.join();
  c.reset();
  rt.Stop();
}

TEST(Pipe, WriteCompletesAfterReadersTookEverything) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = Pipe();
    EXPECT_TRUE(IsPipe(a));
    EXPECT_EQ(a->LocalAddr().String(), "pipe");
    EXPECT_EQ(b->RemoteAddr().network, "pipe");
    auto ex = co_await asio::this_coro::executor;
    auto written = std::make_shared<std::optional<Result<size_t>>>();
    asio::co_spawn(
        ex,
        [](ConnPtr a, decltype(written) w) -> Task<void> { w->emplace(co_await a->Write(AsBytes("0123456789"))); }(
                                               a, written),
        asio::detached);
    EXPECT_EQ(co_await ReadText(*b, 4), "0123");
    EXPECT_EQ(co_await ReadText(*b, 4), "4567");
    co_await Sleep(5ms);
    EXPECT_FALSE(written->has_value());
    EXPECT_EQ(co_await ReadText(*b, 4), "89");
    for (int i = 0; i < 1000 && !written->has_value(); ++i) co_await Sleep(1ms);
    CO_ASSERT_TRUE(written->has_value());
    CO_ASSERT_TRUE(**written);
    EXPECT_EQ(***written, 10u);
  });
}

TEST(Pipe, CloseEndsReadsAndRefusesWritesAndDeadlines) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = Pipe();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](ConnPtr a) -> Task<void> {
          co_await Sleep(10ms);
          EXPECT_TRUE(a->Close());
          EXPECT_TRUE(a->Close());  // harmless twice
        }(a),
        asio::detached);
    EXPECT_EQ(co_await ReadText(*b, 4), "error: EOF");  // woken by the close
    EXPECT_EQ(co_await ReadText(*a, 4), "error: io: read/write on closed pipe");
    for (auto* end : {a.get(), b.get()}) {
      auto w = co_await end->Write(AsBytes("x"));
      CO_ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Kind(), ErrorKind::kClosedPipe);
      EXPECT_EQ(end->SetDeadline(Clock::now()).error().Kind(), ErrorKind::kClosedPipe);
      EXPECT_EQ(end->SetReadDeadline(Clock::now()).error().Kind(), ErrorKind::kClosedPipe);
      EXPECT_EQ(end->SetWriteDeadline(Clock::now()).error().Kind(), ErrorKind::kClosedPipe);
    }
  });
}

// A write-side close ends the peer's reads after what was written, and the other direction
// goes on, deadlines included.
TEST(Pipe, CloseWriteEndsOneDirection) {
  testing::RunTask([]() -> Task<void> {
    EXPECT_FALSE(Pipe().first->SupportsCloseWrite());
    auto [a, b] = HalfClosePipe();
    EXPECT_TRUE(a->SupportsCloseWrite());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](ConnPtr a) -> Task<void> {
          EXPECT_TRUE(co_await a->Write(AsBytes("last")));
          EXPECT_TRUE(a->CloseWrite());
        }(a),
        asio::detached);
    EXPECT_EQ(co_await ReadText(*b, 8), "last");
    EXPECT_EQ(co_await ReadText(*b, 8), "error: EOF");
    auto w = co_await a->Write(AsBytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Kind(), ErrorKind::kClosedPipe);
    EXPECT_TRUE(a->SetReadDeadline(Clock::now() + 1s));
    EXPECT_TRUE(b->SetWriteDeadline(netio::kNoDeadline));
    asio::co_spawn(
        ex, [](ConnPtr b) -> Task<void> { EXPECT_TRUE(co_await b->Write(AsBytes("back"))); }(b), asio::detached);
    EXPECT_EQ(co_await ReadText(*a, 8), "back");
    EXPECT_TRUE(b->CloseWrite());
    EXPECT_EQ(co_await ReadText(*a, 8), "error: EOF");
  });
}

TEST(Pipe, DeadlinesFailWithWrappedTimeouts) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = Pipe();
    CO_ASSERT_TRUE(b->SetReadDeadline(Clock::now() + 20ms));
    std::array<std::byte, 4> buf{};
    auto r = co_await b->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout());
    EXPECT_EQ(r.error().Message(), "read pipe: i/o timeout");
    CO_ASSERT_TRUE(r.error().Cause());
    EXPECT_EQ(*r.error().Cause(), ErrTimeout());

    CO_ASSERT_TRUE(a->SetWriteDeadline(Clock::now() + 20ms));
    auto w = co_await a->Write(AsBytes("nobody reads"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "write pipe: i/o timeout");
    // The withdrawn offer is not seen by a later reader.
    CO_ASSERT_TRUE(b->SetReadDeadline(Clock::now() + 20ms));
    EXPECT_EQ(co_await ReadText(*b, 4), "error: read pipe: i/o timeout");
  });
}

TEST(Pipe, WaitReadBufferHonoursHeadroom) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = Pipe();
    auto* waiter = dynamic_cast<netio::ReadWaiter*>(b.get());
    CO_ASSERT_TRUE(waiter != nullptr);
    EXPECT_FALSE(waiter->InitializeReadWaiter({.front_headroom = 16, .rear_headroom = 8}));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex, [](ConnPtr a) -> Task<void> { EXPECT_TRUE(co_await a->Write(AsBytes("payload"))); }(a), asio::detached);
    auto got = co_await waiter->WaitReadBuffer();
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->Start(), 16u);
    EXPECT_EQ(AsString(got->Bytes()), "payload");
    EXPECT_GE(got->FreeLen(), 8u);
  });
}

// --- packet wrappers -------------------------------------------------------------------

netio::PacketConnPtr BindUdp(const asio::any_io_executor& ex) {
  asio::ip::udp::socket s(ex, {asio::ip::make_address("127.0.0.1"), 0});
  return netio::NewUdpConn(std::move(s));
}

Task<std::string> ReadFromText(netio::PacketConn& pc, size_t size) {
  std::vector<std::byte> buf(size);
  auto r = co_await pc.ReadFrom(buf);
  if (!r) co_return "error: " + r.error().Message();
  co_return AsString(std::span(buf).first(r->n));
}

TEST(NetPacketConn, PicksTheVariantOfTheWrappedConnection) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto udp = BindUdp(ex);
    auto plain = NewNetPacketConn(udp);
    EXPECT_EQ(dynamic_cast<packet::EnhancePacketConn*>(plain.get()), nullptr);
    EXPECT_EQ(dynamic_cast<netio::BufferPacketConn*>(plain.get()), nullptr);
    auto* hint = dynamic_cast<ReadDeadlineHint*>(plain.get());
    CO_ASSERT_TRUE(hint != nullptr);
    EXPECT_FALSE(hint->NeedAdditionalReadDeadline());
    EXPECT_EQ(plain->Upstream(), udp);
    EXPECT_TRUE(plain->WriterReplaceable());
    auto enhanced = NewNetPacketConn(packet::NewEnhancePacketConn(udp));
    EXPECT_NE(dynamic_cast<packet::EnhancePacketConn*>(enhanced.get()), nullptr);
    co_return;
  });
}

TEST(NetPacketConn, TimedOutReadKeepsTheDatagramCutToTheReadersLength) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto udp = BindUdp(ex);
    auto peer = BindUdp(ex);
    auto pc = NewNetPacketConn(udp);
    CO_ASSERT_TRUE(pc->SetReadDeadline(Clock::now() + 20ms));
    EXPECT_EQ(co_await ReadFromText(*pc, 1000), "error: i/o timeout");
    std::string big(1500, 'x');
    auto to = udp->LocalAddr();
    CO_ASSERT_TRUE(co_await peer->WriteTo(AsBytes(big), to));
    CO_ASSERT_TRUE(pc->SetReadDeadline(netio::kNoDeadline));
    // The background read had a 1,000-byte region: the rest of the datagram is gone.
    EXPECT_EQ((co_await ReadFromText(*pc, 2000)).size(), 1000u);
    CO_ASSERT_TRUE(pc->SetReadDeadline(Clock::now() + 30ms));
    EXPECT_EQ(co_await ReadFromText(*pc, 2000), "error: i/o timeout");
    (void)pc->Close();  // ends the background read still waiting for a datagram
  });
}

TEST(NetPacketConn, ZeroCopyResultWaitsForAZeroCopyRead) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto udp = BindUdp(ex);
    auto peer = BindUdp(ex);
    auto pc = NewEnhancePacketConn(packet::NewEnhancePacketConn(udp));
    CO_ASSERT_TRUE(pc->SetReadDeadline(Clock::now() + 20ms));
    auto first = co_await pc->WaitReadFrom();
    CO_ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), ErrTimeout());
    auto to = udp->LocalAddr();
    CO_ASSERT_TRUE(co_await peer->WriteTo(AsBytes("zero-copy"), to));
    co_await Sleep(10ms);
    // The pending result belongs to WaitReadFrom: a ReadFrom keeps waiting until its deadline.
    CO_ASSERT_TRUE(pc->SetReadDeadline(Clock::now() + 30ms));
    EXPECT_EQ(co_await ReadFromText(*pc, 100), "error: i/o timeout");
    EXPECT_FALSE(pc->ReaderReplaceable());
    CO_ASSERT_TRUE(pc->SetReadDeadline(netio::kNoDeadline));
    auto d = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(d);
    EXPECT_EQ(AsString(d->data.Bytes()), "zero-copy");
    EXPECT_EQ(d->from, peer->LocalAddr());
    EXPECT_TRUE(pc->ReaderReplaceable());
  });
}

}  // namespace
}  // namespace zelk::deadline
