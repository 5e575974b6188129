#include "kernel/common/netio/socket_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::netio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using net::testconn::AsBytes;

Task<void> Sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Closes c after d, from a task of its own on ex.
void CloseLater(const asio::any_io_executor& ex, ConnPtr c, Duration d) {
  asio::co_spawn(
      ex,
      [](ConnPtr c, Duration d) -> Task<void> {
        co_await Sleep(d);
        (void)c->Close();
      }(std::move(c), d),
      asio::detached);
}

TEST(TcpConn, ReadDeadlineTimesOutAndLosesNothing) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    std::array<std::byte, 64> buf{};
    auto start = Clock::now();
    CO_ASSERT_TRUE(a->SetReadDeadline(Clock::now() + 50ms));
    auto r = co_await a->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout());
    EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos);
    EXPECT_GE(Clock::now() - start, 45ms);
    // Data that arrives afterwards is read once the deadline is cleared.
    CO_ASSERT_TRUE(co_await b->Write(AsBytes("0123456789")));
    CO_ASSERT_TRUE(a->SetReadDeadline(kNoDeadline));
    auto n = co_await a->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);
  });
}

TEST(TcpConn, DeadlineSetDuringPendingReadWakesIt) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](ConnPtr c) -> Task<void> {
          co_await Sleep(20ms);
          (void)c->SetReadDeadline(Clock::now());  // a deadline in the past wakes the reader
        }(a),
        asio::detached);
    std::array<std::byte, 8> buf{};
    auto r = co_await a->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout());
  });
}

// A deadline moved later while a read waits: the read outlives the earlier time and takes
// what comes after it.
TEST(TcpConn, DeadlineMovedLaterDuringPendingReadKeepsItWaiting) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The move comes as soon as the read waits, 300 ms before the first deadline. A machine so
    // loaded that it came after that deadline all the same proves nothing: that attempt is
    // made again.
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto [a, b] = co_await testing::TcpPair();
      const TimePoint first = Clock::now() + 300ms;
      CO_ASSERT_TRUE(a->SetReadDeadline(first));
      auto moved_in_time = std::make_shared<bool>(false);
      asio::co_spawn(
          ex,
          [](ConnPtr reader, ConnPtr writer, TimePoint first, std::shared_ptr<bool> in_time) -> Task<void> {
            for (int i = 1; i <= 3; ++i) (void)reader->SetReadDeadline(Clock::now() + i * 2s);
            *in_time = Clock::now() < first;
            co_await Sleep(first + 80ms - Clock::now());  // well past the first deadline
            (void)co_await writer->Write(AsBytes("late"));
          }(a, b, first, moved_in_time),
          asio::detached);
      std::array<std::byte, 8> buf{};
      auto r = co_await a->Read(buf);
      if (!*moved_in_time) continue;
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(*r, 4u);
      co_return;
    }
    ADD_FAILURE() << "the deadline was never moved before it passed";
  });
}

// The timer of an earlier deadline fired while no read waited; a later deadline still
// bounds the next read. The first read arms the timer and must end before its deadline: a
// loaded machine that stalls past it makes that read time out, which proves nothing, and the
// attempt is made again on a fresh pair.
TEST(TcpConn, LaterDeadlineAfterTheTimerFiredBetweenReadsStillTimesOut) {
  testing::RunTask([]() -> Task<void> {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto [a, b] = co_await testing::TcpPair();
      std::array<std::byte, 8> buf{};
      CO_ASSERT_TRUE(co_await b->Write(AsBytes("x")));
      CO_ASSERT_TRUE(a->SetReadDeadline(Clock::now() + 20ms));
      auto first = co_await a->Read(buf);
      if (!first && first.error().IsTimeout()) continue;
      CO_ASSERT_TRUE(first);
      co_await Sleep(40ms);
      const auto start = Clock::now();
      CO_ASSERT_TRUE(a->SetReadDeadline(Clock::now() + 30ms));
      auto r = co_await a->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().IsTimeout());
      EXPECT_GE(Clock::now() - start, 25ms);
      co_return;
    }
    ADD_FAILURE() << "the first read never ended before its deadline";
  });
}

TEST(TcpConn, CloseWakesPendingReadWithClosedError) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto ex = co_await asio::this_coro::executor;
    CloseLater(ex, a, 10ms);
    std::array<std::byte, 8> buf{};
    auto r = co_await a->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kClosed));
    EXPECT_TRUE(a->Close());  // idempotent
  });
}

TEST(TcpConn, PeerCloseReadsEof) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    CO_ASSERT_TRUE(co_await b->Write(AsBytes("x")));
    (void)b->CloseWrite();
    std::array<std::byte, 8> buf{};
    EXPECT_EQ((co_await a->Read(buf)).value(), 1u);
    auto r = co_await a->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), ErrorKind::kEof);
  });
}

// The end of the stream is an answer that stays: a read that was already waiting when it
// came reports it, and so does every read after it, at once.
TEST(TcpConn, EveryReadAfterTheEndReportsItAgain) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](ConnPtr c) -> Task<void> {
          co_await Sleep(20ms);
          (void)c->CloseWrite();
        }(b),
        asio::detached);
    std::array<std::byte, 8> buf{};
    for (int i = 0; i < 3; ++i) {
      CO_ASSERT_TRUE(a->SetReadDeadline(Clock::now() + 2s));
      auto r = co_await a->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Kind(), ErrorKind::kEof) << "read " << i << ": " << r.error().Message();
    }
  });
}

TEST(TcpConn, WaitReadableWaitsForBytesAndFailsAsAReadWould) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto start = Clock::now();
    CO_ASSERT_TRUE(a->SetReadDeadline(Clock::now() + 50ms));
    auto timed = co_await a->WaitReadable();
    CO_ASSERT_FALSE(timed);
    EXPECT_TRUE(timed.error().IsTimeout());
    EXPECT_NE(timed.error().Message().find("i/o timeout"), std::string::npos);
    EXPECT_GE(Clock::now() - start, 45ms);
    CO_ASSERT_TRUE(a->SetReadDeadline(kNoDeadline));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](ConnPtr w) -> Task<void> {
          co_await Sleep(20ms);
          (void)co_await w->Write(AsBytes("x"));
        }(b),
        asio::detached);
    start = Clock::now();
    CO_ASSERT_TRUE(co_await a->WaitReadable());
    EXPECT_GE(Clock::now() - start, 15ms);
    std::array<std::byte, 8> buf{};
    EXPECT_EQ((co_await a->Read(buf)).value(), 1u);
    CloseLater(ex, a, 10ms);
    auto closed = co_await a->WaitReadable();
    CO_ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(ErrorKind::kClosed));
  });
}

// Reads and sends that the socket can take at once skip the reactor: they still keep the
// deadlines, the close and the order of the bytes.
TEST(TcpConn, ReadsAndSendsTakenAtOnceKeepDeadlinesCloseAndOrder) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    CO_ASSERT_TRUE(co_await a->Write(AsBytes("hello")));
    CO_ASSERT_TRUE(co_await b->WaitReadable());  // the bytes are there: the next read goes at once
    CO_ASSERT_TRUE(b->SetReadDeadline(Clock::now() - 1ms));
    std::array<std::byte, 64> buf{};
    auto late = co_await b->Read(buf);
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().IsTimeout()) << late.error().Message();
    CO_ASSERT_TRUE(b->SetReadDeadline(kNoDeadline));
    auto n = co_await b->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "hello");

    CO_ASSERT_TRUE(a->SetWriteDeadline(Clock::now() - 1ms));
    auto refused = co_await a->Write(AsBytes("x"));
    CO_ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().IsTimeout()) << refused.error().Message();
    CO_ASSERT_TRUE(a->SetWriteDeadline(kNoDeadline));

    // More than the socket buffers hold: what the first send leaves goes through the reactor,
    // behind it, while the other end reads.
    std::vector<std::byte> big(8 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>((i * 7 + i / 4096) & 0xff);
    auto ex = co_await asio::this_coro::executor;
    auto got = std::make_shared<std::vector<std::byte>>();
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [](ConnPtr r, std::shared_ptr<std::vector<std::byte>> out, std::shared_ptr<bool> end,
           size_t want) -> Task<void> {
          std::array<std::byte, 65536> chunk{};
          while (out->size() < want) {
            auto m = co_await r->Read(chunk);
            if (!m) break;
            out->insert(out->end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*m));
          }
          *end = true;
        }(b, got, done, big.size()),
        asio::detached);
    auto wrote = co_await a->Write(big);
    CO_ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, big.size());
    while (!*done) co_await Sleep(1ms);
    EXPECT_TRUE(*got == big) << "the bytes came in another order or incomplete (" << got->size() << ")";

    // The end of stream read at once is reported again by every later read.
    (void)a->Close();
    CO_ASSERT_TRUE(co_await b->WaitReadable());
    for (int i = 0; i < 2; ++i) {
      auto end = co_await b->Read(buf);
      CO_ASSERT_FALSE(end);
      EXPECT_EQ(end.error().Kind(), ErrorKind::kEof) << i;
    }
    auto closed = co_await a->Write(AsBytes("x"));
    EXPECT_FALSE(closed);
  });
}

// A reset that a read done at once meets is the read's error: the failed recv takes it off
// the socket, so the reactor's read behind it would see only an end of stream.
// A dialled connection learns its own address from the system only when asked, from whatever
// thread asks first; asked first after its close, it has none.
TEST(TcpConn, ADialledConnectionAsksItsOwnAddressWhenFirstWanted) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto dial = [&](asio::ip::tcp::endpoint& seen) {
    asio::ip::tcp::socket s(io);
    s.connect(acceptor.local_endpoint());
    auto accepted = acceptor.accept();
    seen = accepted.remote_endpoint();
    return NewDialedTcpConn(std::move(s), acceptor.local_endpoint());
  };
  asio::ip::tcp::endpoint first_end;
  auto first = dial(first_end);
  EXPECT_EQ(first->RemoteAddr().String(), ToAddr(acceptor.local_endpoint()).String());
  std::vector<std::string> seen(8);
  std::vector<std::thread> askers;
  for (auto& s : seen) askers.emplace_back([&first, &s] { s = first->LocalAddr().String(); });
  for (auto& t : askers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, ToAddr(first_end).String());
  EXPECT_TRUE(first->Close());
  io.poll();
  EXPECT_EQ(first->LocalAddr().String(), ToAddr(first_end).String()) << "known before the close";

  asio::ip::tcp::endpoint second_end;
  auto second = dial(second_end);
  EXPECT_TRUE(second->Close());
  io.poll();
  EXPECT_FALSE(second->LocalAddr().ip.has_value());
}

TEST(TcpConn, AResetMetByAReadAtOnceIsNotAnEnd) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    std::array<std::byte, 64> buf{};
    CO_ASSERT_TRUE(co_await a->Write(std::span<const std::byte>(buf)));
    CO_ASSERT_TRUE(co_await b->WaitReadable());  // the bytes are there: the read goes at once
    auto n = co_await b->Read(buf);
    CO_ASSERT_TRUE(n);
    CO_ASSERT_EQ(*n, buf.size());  // a full buffer: the next read goes at once too
    const linger hard{1, 0};
    CO_ASSERT_EQ(::setsockopt(a->NativeHandle().Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    (void)a->Close();
    pollfd waiting{b->NativeHandle().Get(), POLLIN, 0};
    CO_ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
    auto r = co_await b->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_NE(r.error().Kind(), ErrorKind::kEof) << r.error().Message();
  });
}

// A peer's reset reads the same whichever way the read meets it: at once, or woken by the
// reactor while it waited.
TEST(TcpConn, AResetReadsAsTheOperationTheAddressAndTheSystemsText) {
  for (const bool at_once : {true, false}) {
    testing::RunTask([at_once]() -> Task<void> {
      auto [a, b] = co_await testing::TcpPair();
      std::array<std::byte, 64> buf{};
      CO_ASSERT_TRUE(co_await a->Write(std::span<const std::byte>(buf)));
      CO_ASSERT_TRUE(co_await b->WaitReadable());
      CO_ASSERT_TRUE(co_await b->Read(buf));
      const linger hard{1, 0};
      CO_ASSERT_EQ(::setsockopt(a->NativeHandle().Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
      const std::string want = "read tcp " + b->RemoteAddr().String() + ": Connection reset by peer";
      Error got;
      if (at_once) {
        (void)a->Close();
        pollfd waiting{b->NativeHandle().Get(), POLLIN, 0};
        CO_ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
        auto r = co_await b->Read(buf);
        CO_ASSERT_FALSE(r);
        got = r.error();
      } else {
        auto ex = co_await asio::this_coro::executor;
        CloseLater(ex, a, 20ms);
        auto r = co_await b->WaitReadable();
        CO_ASSERT_FALSE(r);
        got = r.error();
      }
      EXPECT_EQ(got.Message(), want) << "at once: " << at_once;
      EXPECT_TRUE(got.Is(ErrorKind::kClosed)) << got.Message();
      CO_ASSERT_TRUE(got.Cause() != nullptr);
      EXPECT_EQ(got.Cause()->Message(), "Connection reset by peer");
    });
  }
}

// A copy told that its source's first bytes are there reads them at once; where they are not
// yet, it waits for them as any copy does. One told that none are there yet waits without a
// read first, and still finds any that were. The source's end or reset ends either as always.
TEST(Copy, AFirstReadTriedAtOnceOrAWaitUntriedLosesNothing) {
  struct Case {
    const char* name;
    std::string before;  // sent before the copy starts
    std::string after;   // sent once the copy waits
    bool reset;          // the sender ends with a reset rather than its end of stream
  };
  for (const Case& c : {Case{"waiting", "GET / HTTP/1.1\r\n\r\n", "", false},
                        Case{"nothing yet", "", "late bytes", false}, Case{"both", "first ", "second", false},
                        Case{"ended before", "", "", false}, Case{"reset after bytes", "request", "", true},
                        Case{"large", std::string(100000, 'x'), std::string(70000, 'y'), false}}) {
    for (FirstRead first : {FirstRead::kAtOnce, FirstRead::kNotYet}) {
      SCOPED_TRACE(std::string(c.name) + (first == FirstRead::kAtOnce ? ", at once" : ", untried"));
      testing::RunTask([&c, first]() -> Task<void> {
        auto [sender, src] = co_await testing::TcpPair();
        if (!c.before.empty()) CO_ASSERT_TRUE(co_await sender->Write(AsBytes(c.before)));
        if (c.after.empty() && !c.reset) (void)sender->CloseWrite();
        if (!c.before.empty() || c.after.empty()) {
          pollfd there{src->NativeHandle().Get(), POLLIN, 0};
          CO_ASSERT_EQ(::poll(&there, 1, 10000), 1);
        }
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&c, sender = sender]() -> Task<void> {
              co_await Sleep(20ms);
              if (!c.after.empty()) (void)co_await sender->Write(AsBytes(c.after));
              if (c.reset) {
                const linger hard{1, 0};
                (void)::setsockopt(sender->NativeHandle().Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                (void)sender->Close();
              } else if (!c.after.empty()) {
                (void)sender->CloseWrite();
              }
            },
            asio::detached);
        auto dst = std::make_shared<net::testconn::ScriptConn>();
        auto n = co_await Copy(dst, src, first);
        EXPECT_EQ(dst->written, c.before + c.after);
        if (c.reset) {
          EXPECT_FALSE(n);
        } else {
          CO_ASSERT_TRUE(n);
          EXPECT_EQ(*n, int64_t(c.before.size() + c.after.size()));
        }
        (void)sender->Close();
        (void)src->Close();
      });
    }
  }
}

// The wait that tries no read first keeps the source's read deadline and its close.
TEST(Copy, AWaitUntriedEndsAtTheDeadlineOrTheClose) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "deadline");
    testing::RunTask([close]() -> Task<void> {
      auto [sender, src] = co_await testing::TcpPair();
      if (close) {
        auto ex = co_await asio::this_coro::executor;
        CloseLater(ex, src, 20ms);
      } else {
        CO_ASSERT_TRUE(src->SetReadDeadline(Clock::now() + 20ms));
      }
      auto dst = std::make_shared<net::testconn::ScriptConn>();
      auto n = co_await Copy(dst, src, FirstRead::kNotYet);
      CO_ASSERT_FALSE(n);
      EXPECT_TRUE(n.error().Is(close ? ErrorKind::kClosed : ErrorKind::kTimeout)) << n.error().Message();
      EXPECT_EQ(dst->written, "");
      (void)sender->Close();
      (void)src->Close();
    });
  }
}

TEST(Copy, SplicesBetweenKernelSockets) {
  testing::RunTask([]() -> Task<void> {
    auto [src_w, src] = co_await testing::TcpPair();
    auto [dst, dst_r] = co_await testing::TcpPair();
    std::string payload(3 << 20, 'z');
    for (size_t i = 0; i < payload.size(); i += 4099) payload[i] = static_cast<char>(i % 251);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](ConnPtr w, std::string p) -> Task<void> {
          (void)co_await w->Write(AsBytes(p));
          (void)w->CloseWrite();
        }(src_w, payload),
        asio::detached);
    int64_t copied = -1;
    asio::co_spawn(
        ex,
        [](ConnPtr d, ConnPtr s, int64_t& out) -> Task<void> {
          out = (co_await Copy(d, s)).value();
          CloseWriteOrClose(d);
        }(dst, src, copied),
        asio::detached);
    std::string got;
    std::array<std::byte, 65536> buf{};
    for (;;) {
      auto n = co_await dst_r->Read(buf);
      if (!n) {
        EXPECT_EQ(n.error().Kind(), ErrorKind::kEof);
        break;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(copied, static_cast<int64_t>(payload.size()));
    EXPECT_TRUE(got == payload);
  });
}

// Counts what passes, like a traffic tracker; the copy loop bypasses it and reports to it.
class Counting final : public Conn, public CountingConn {
 public:
  explicit Counting(ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> p) override { return c_->Read(p); }
  Task<Result<size_t>> Write(std::span<const std::byte> p) override { return c_->Write(p); }
  Result<void> Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  std::pair<ConnPtr, CountFunc> UnwrapReader() override {
    return {c_, [this](int64_t n) { read += n; }};
  }
  std::pair<ConnPtr, CountFunc> UnwrapWriter() override {
    return {c_, [this](int64_t n) { written += n; }};
  }
  int64_t read = 0, written = 0;

 private:
  ConnPtr c_;
};

TEST(Copy, CountsThroughBypassedCountingWrappers) {
  testing::RunTask([]() -> Task<void> {
    auto [src_w, src] = co_await testing::TcpPair();
    auto [dst, dst_r] = co_await testing::TcpPair();
    auto counted_src = std::make_shared<Counting>(src);
    auto counted_dst = std::make_shared<Counting>(dst);
    std::string payload(100000, 'c');
    CO_ASSERT_TRUE(co_await src_w->Write(AsBytes(payload)));
    (void)src_w->CloseWrite();
    auto n = co_await Copy(counted_dst, counted_src);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100000);
    EXPECT_EQ(counted_src->read, 100000);
    EXPECT_EQ(counted_dst->written, 100000);
  });
}

TEST(UdpConn, ReceiveIntoReportsSenderAndEmptyDatagram) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket rs(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket ss(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto to = rs.local_endpoint();
    auto from_port = ss.local_endpoint().port();
    auto recv = NewUdpConn(std::move(rs));
    auto send = NewUdpConn(std::move(ss));
    Addr dst = ToAddr(to);
    CO_ASSERT_TRUE(co_await send->WriteTo(AsBytes("ping"), dst));
    CO_ASSERT_TRUE(co_await send->WriteTo({}, dst));
    auto b = buf::NewPacket();
    auto from = co_await ReceiveInto(*AsUdpConn(recv.get()), b);
    CO_ASSERT_TRUE(from);
    EXPECT_EQ(from->port, from_port);
    EXPECT_EQ(b.Len(), 4u);
    auto empty = buf::NewPacket();
    auto from2 = co_await ReceiveInto(*AsUdpConn(recv.get()), empty);
    CO_ASSERT_TRUE(from2);
    EXPECT_EQ(empty.Len(), 0u);
    CO_ASSERT_TRUE(recv->SetReadDeadline(Clock::now() + 20ms));
    auto timed = co_await ReceiveInto(*AsUdpConn(recv.get()), empty);
    CO_ASSERT_FALSE(timed);
    EXPECT_TRUE(timed.error().IsTimeout());
  });
}

// What waits on a plain socket is read without waiting, sender and all, until nothing is left;
// a wrapper over the socket gets nothing, as it must see each datagram itself.
// Two UDP sockets on loopback, and the address of the receiving one.
struct UdpPair {
  PacketConnPtr recv, send;
  Addr dst;
};
Task<UdpPair> LoopbackUdpPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket rs(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket ss(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Addr dst = ToAddr(rs.local_endpoint());
  co_return UdpPair{NewUdpConn(std::move(rs)), NewUdpConn(std::move(ss)), dst};
}

// A wrapper that overrides only what every packet connection must have, and counts its writes.
class Wrapper final : public PacketConn {
 public:
  explicit Wrapper(PacketConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override { return inner_->ReadFrom(p); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const Addr& to) override {
    ++writes;
    return inner_->WriteTo(p, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  PacketConnPtr Upstream() const override { return inner_; }
  HandleLease NativeHandle() const override { return inner_->NativeHandle(); }
  int writes = 0;

 private:
  PacketConnPtr inner_;
};

TEST(UdpConn, ReadWaitingDatagramTakesWhatWaitsOnAPlainSocketOnly) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket rs(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket ss(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Addr dst = ToAddr(rs.local_endpoint());
    const auto from_port = ss.local_endpoint().port();
    auto recv = NewUdpConn(std::move(rs));
    auto send = NewUdpConn(std::move(ss));
    std::array<std::byte, 64> b;
    EXPECT_FALSE(ReadWaitingDatagram(*recv, b));
    for (const char* text : {"one", "two", "three"}) CO_ASSERT_TRUE(co_await send->WriteTo(AsBytes(text), dst));
    // The first is awaited, so all three have arrived once it is in.
    auto first = co_await recv->ReadFrom(b);
    CO_ASSERT_TRUE(first);
    EXPECT_FALSE(ReadWaitingDatagram(Wrapper(recv), b));
    std::string rest;
    while (auto more = ReadWaitingDatagram(*recv, b)) {
      EXPECT_EQ(more->from.port, from_port);
      rest += std::string(reinterpret_cast<const char*>(b.data()), more->n) + " ";
    }
    EXPECT_EQ(rest, "two three ");
  });
}

// A datagram is sent at once unless the write deadline has passed (then nothing leaves), and
// an error the socket gives at once is the write's.
TEST(UdpConn, WriteToHonoursTheDeadlineAndReportsTheSocketsError) {
  testing::RunTask([]() -> Task<void> {
    auto [recv, send, dst] = co_await LoopbackUdpPair();
    CO_ASSERT_TRUE(send->SetWriteDeadline(Clock::now() - 1s));
    auto late = co_await send->WriteTo(AsBytes("late"), dst);
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().IsTimeout());
    CO_ASSERT_TRUE(send->SetWriteDeadline(kNoDeadline));
    auto wrongFamily = co_await send->WriteTo(AsBytes("v6"), Addr::FromIP("udp", asio::ip::make_address("::1"), 9));
    EXPECT_FALSE(wrongFamily);
    auto sent = co_await send->WriteTo(AsBytes("on time"), dst);
    CO_ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 7u);
    std::array<std::byte, 16> buf{};
    CO_ASSERT_TRUE(recv->SetReadDeadline(Clock::now() + 2s));
    auto got = co_await recv->ReadFrom(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->n, 7u);  // the late datagram never left
  });
}

// A batch leaves whole and in order, past one system call's worth; a wrapper that cannot batch
// sends one WriteTo per datagram; a batch that cannot start is the first datagram's error.
TEST(UdpConn, WriteBatchToSendsEveryDatagramInOrderAndWrappersFallBack) {
  testing::RunTask([]() -> Task<void> {
    auto [recv, send, dst] = co_await LoopbackUdpPair();
    CO_ASSERT_TRUE(recv->SetReadDeadline(Clock::now() + 10s));
    std::vector<std::string> texts;
    for (int i = 0; i < 100; ++i) texts.push_back("d" + std::to_string(i));
    std::vector<std::span<const std::byte>> views;
    for (const auto& t : texts) views.push_back(AsBytes(t));
    std::array<std::byte, 64> b{};
    const auto readAll = [&](size_t n) -> Task<std::vector<std::string>> {
      std::vector<std::string> got;
      for (size_t i = 0; i < n; ++i) {
        auto r = co_await recv->ReadFrom(b);
        if (!r) break;
        got.emplace_back(reinterpret_cast<const char*>(b.data()), r->n);
      }
      co_return got;
    };

    auto sent = co_await send->WriteBatchTo(views, dst);
    CO_ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 100u);
    EXPECT_EQ(co_await readAll(100), texts);

    Wrapper wrapper(send);
    auto wrapped = co_await wrapper.WriteBatchTo(std::span(views).first(5), dst);
    CO_ASSERT_TRUE(wrapped);
    EXPECT_EQ(*wrapped, 5u);
    EXPECT_EQ(wrapper.writes, 5);
    EXPECT_EQ(co_await readAll(5), std::vector<std::string>(texts.begin(), texts.begin() + 5));

    auto wrongFamily = co_await send->WriteBatchTo(views, Addr::FromIP("udp", asio::ip::make_address("::1"), 9));
    EXPECT_FALSE(wrongFamily);
    CO_ASSERT_TRUE(send->SetWriteDeadline(Clock::now() - 1s));
    auto late = co_await send->WriteBatchTo(views, dst);
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().IsTimeout());
  });
}

// The shape of a UDP flow: every datagram sent moves the reply wait's deadline later.
TEST(UdpConn, DeadlineMovedLaterDuringPendingReadKeepsItWaiting) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [recv, send, dst] = co_await LoopbackUdpPair();
    CO_ASSERT_TRUE(recv->SetReadDeadline(Clock::now() + 30ms));
    asio::co_spawn(
        ex,
        [](PacketConnPtr r, PacketConnPtr s, Addr to) -> Task<void> {
          for (int i = 0; i < 10; ++i) {
            co_await Sleep(10ms);
            (void)r->SetReadDeadline(Clock::now() + 2s);
          }
          (void)co_await s->WriteTo(AsBytes("reply"), to);
        }(recv, send, dst),
        asio::detached);
    std::array<std::byte, 16> buf{};
    auto got = co_await recv->ReadFrom(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->n, 5u);
  });
}

}  // namespace
}  // namespace zelk::netio
