#include "kernel/common/netio/pipe_pool.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/test_inode.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::netio {
namespace {

namespace asio = boost::asio;

// A source that opens real pipes and counts them.
struct CountingSource {
  int* opened;
  Result<Pipe> operator()() const {
    ++*opened;
    return OpenPipe();
  }
};

TEST(PipePool, HandsAnEmptyPipeOutAgain) {
  int opened = 0;
  PipePool pool(CountingSource{&opened});
  auto first = pool.Take();
  ASSERT_TRUE(first);
  ino_t inode = Inode(first->ReadEnd());
  pool.Give(std::move(*first));
  EXPECT_EQ(pool.Idle(), 1u);
  auto again = pool.Take();
  ASSERT_TRUE(again);
  EXPECT_EQ(Inode(again->ReadEnd()), inode);
  EXPECT_EQ(opened, 1);
}

TEST(PipePool, ClosesAPipeGivenBackWithBytesInIt) {
  int opened = 0;
  PipePool pool(CountingSource{&opened});
  auto p = pool.Take();
  ASSERT_TRUE(p);
  int read_end = p->ReadEnd();
  ASSERT_EQ(::write(p->WriteEnd(), "x", 1), 1);
  pool.Give(std::move(*p));
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(::fcntl(read_end, F_GETFD), -1);  // closed
  auto fresh = pool.Take();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->IsEmpty());
  EXPECT_EQ(opened, 2);
}

TEST(PipePool, KeepsNoMoreThanItsIdleLimit) {
  PipePool pool(OpenPipe, 1);
  auto a = pool.Take();
  auto b = pool.Take();
  ASSERT_TRUE(a && b);
  pool.Give(std::move(*a));
  pool.Give(std::move(*b));
  EXPECT_EQ(pool.Idle(), 1u);
}

TEST(PipePool, APipeKnowsItsSizeAndGrowsOnce) {
  ThisThreadPipes() = PipePool();  // large pipes other tests left in this thread's pool
  auto p = OpenPipe();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Capacity(), static_cast<size_t>(::fcntl(p->WriteEnd(), F_GETPIPE_SZ)));
  const int before = Pipe::LargeOpen();
  ASSERT_TRUE(p->GrowOnce());
  EXPECT_EQ(p->Capacity(), kLargePipeBytes);
  EXPECT_EQ(::fcntl(p->WriteEnd(), F_GETPIPE_SZ), static_cast<int>(kLargePipeBytes));
  EXPECT_FALSE(p->GrowOnce());
  EXPECT_EQ(Pipe::LargeOpen(), before + 1);
  Pipe moved = std::move(*p);  // the count follows the pipe, not the object
  EXPECT_EQ(Pipe::LargeOpen(), before + 1);
  EXPECT_EQ(moved.Capacity(), kLargePipeBytes);
  moved = Pipe();
  EXPECT_EQ(Pipe::LargeOpen(), before);
}

TEST(PipePool, OnlyAFewPipesGrowAtATime) {
  ThisThreadPipes() = PipePool();
  const int base = Pipe::LargeOpen();  // other tests' pools may keep some
  ASSERT_LT(base, kMaxLargePipes);
  std::vector<Pipe> pipes;
  int grown = 0;
  for (int i = 0; i < kMaxLargePipes + 3; ++i) {
    auto p = OpenPipe();
    ASSERT_TRUE(p);
    grown += p->GrowOnce() ? 1 : 0;
    pipes.push_back(std::move(*p));
  }
  EXPECT_EQ(grown, kMaxLargePipes - base);
  EXPECT_EQ(Pipe::LargeOpen(), kMaxLargePipes);
  const Pipe& last = pipes.back();
  EXPECT_LT(last.Capacity(), kLargePipeBytes);
  EXPECT_EQ(::fcntl(last.WriteEnd(), F_GETPIPE_SZ), static_cast<int>(last.Capacity()));
  pipes.front() = Pipe();  // one large pipe closed makes room for another
  auto fresh = OpenPipe();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->GrowOnce());
  pipes.clear();
  fresh = Pipe();
  EXPECT_EQ(Pipe::LargeOpen(), base);
}

using net::testconn::AsBytes;

// The copy loop between kernel sockets, once a bulk transfer has sent it to splice(2), holds a
// pipe only while bytes pass, and uses the same pooled pipe for every burst.
TEST(PipePool, SpliceCopyHoldsAPipeOnlyWhileBytesPass) {
  std::thread([] {  // a thread of its own: its pool starts empty
    testing::RunTask([]() -> Task<void> {
      auto [src_w, src] = co_await testing::TcpPair();
      auto [dst, dst_r] = co_await testing::TcpPair();
      auto ex = co_await asio::this_coro::executor;
      bool done = false;
      asio::co_spawn(
          ex,
          [](ConnPtr d, ConnPtr s, bool* ok) -> Task<void> {
            *ok = static_cast<bool>(co_await Copy(d, s));
            CloseWriteOrClose(d);
          }(dst, src, &done),
          asio::detached);
      // Whole buffers first: the copy goes over to splice.
      static const std::string bulk(256 * 1024, 'b');
      asio::co_spawn(
          ex, [](ConnPtr w) -> Task<void> { (void)co_await w->Write(AsBytes(bulk)); }(src_w), asio::detached);
      std::vector<std::byte> all(bulk.size());
      CO_ASSERT_TRUE(co_await ReadFull(*dst_r, all));
      ino_t inode = 0;
      for (int burst = 0; burst < 3; ++burst) {
        CO_ASSERT_TRUE(co_await src_w->Write(AsBytes("burst")));
        std::array<std::byte, 5> got{};
        CO_ASSERT_TRUE(co_await ReadFull(*dst_r, got));
        // The copy waits for the source now, without a pipe.
        auto& pool = ThisThreadPipes();
        CO_ASSERT_EQ(pool.Idle(), 1u);
        auto p = pool.Take();
        CO_ASSERT_TRUE(p);
        if (burst == 0) inode = Inode(p->ReadEnd());
        EXPECT_EQ(Inode(p->ReadEnd()), inode);
        pool.Give(std::move(*p));
      }
      (void)src_w->CloseWrite();
      std::array<std::byte, 1> rest{};
      EXPECT_FALSE(co_await dst_r->Read(rest));  // end of stream
      EXPECT_TRUE(done);
    });
  })
      .join();
}

// A source that keeps the pipe full makes the copy grow it; the large pipe goes back to the
// thread's pool with every byte delivered in order.
TEST(PipePool, ABulkSpliceGrowsItsPipe) {
  int before = 0;
  std::thread([&before] {  // a thread of its own: its pool starts empty
    testing::RunTask([]() -> Task<void> {
      auto [src_w, src] = co_await testing::TcpPair();
      auto [dst, dst_r] = co_await testing::TcpPair();
      auto ex = co_await asio::this_coro::executor;
      static const std::string bulk = [] {
        std::string b(8 << 20, '\0');
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        return b;
      }();
      asio::co_spawn(
          ex,
          [](ConnPtr w) -> Task<void> {
            (void)co_await w->Write(AsBytes(bulk));
            (void)w->CloseWrite();
          }(src_w),
          asio::detached);
      // The copy starts on a source that already holds more than its first buffer and a
      // default pipe together.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (int queued = 0; queued <= 96 * 1024 && std::chrono::steady_clock::now() < until;) {
        asio::steady_timer t(ex, std::chrono::milliseconds(2));
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        auto fd = src->NativeHandle();
        CO_ASSERT_EQ(::ioctl(fd.Get(), FIONREAD, &queued), 0);
      }
      asio::co_spawn(
          ex,
          [](ConnPtr d, ConnPtr s) -> Task<void> {
            (void)co_await Copy(d, s);
            CloseWriteOrClose(d);
          }(dst, src),
          asio::detached);
      std::string all(bulk.size(), '\0');
      CO_ASSERT_TRUE(co_await ReadFull(*dst_r, std::as_writable_bytes(std::span(all))));
      EXPECT_TRUE(all == bulk);
      std::array<std::byte, 1> rest{};
      EXPECT_FALSE(co_await dst_r->Read(rest));  // end of stream
      auto& pool = ThisThreadPipes();
      CO_ASSERT_EQ(pool.Idle(), 1u);
      auto p = pool.Take();
      CO_ASSERT_TRUE(p);
      EXPECT_EQ(p->Capacity(), kLargePipeBytes);
      EXPECT_EQ(::fcntl(p->WriteEnd(), F_GETPIPE_SZ), static_cast<int>(kLargePipeBytes));
      pool.Give(std::move(*p));
    });
    before = Pipe::LargeOpen();
  })
      .join();
  EXPECT_EQ(Pipe::LargeOpen(), before - 1);  // the thread's pool closed it on the way out
}

}  // namespace
}  // namespace zelk::netio
