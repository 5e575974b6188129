// The copy loop's reads: it waits for the source before it takes a buffer at the start and
// after a short read, and reads straight on after a long one.
#include "kernel/common/netio/copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::netio {
namespace {

// Hands out the scripted pieces, one per read (cut to the buffer, or with `chunk` set to the
// whole chunks of that size that fit it, as a protocol that never splits a chunk), then the end;
// logs each wait and each read, and the room of each read. A wait fails with wait_error when it
// is set.
class LoggingSource final : public Conn {
 public:
  explicit LoggingSource(std::deque<std::string> pieces, size_t chunk = 0)
      : pieces_(std::move(pieces)), chunk_(chunk) {}
  Task<Result<size_t>> Read(std::span<std::byte> p) override {
    rooms.push_back(p.size());
    regions.push_back(p.data());
    if (pieces_.empty()) {
      log.push_back("read end");
      co_return Fail(ErrEOF());
    }
    auto& piece = pieces_.front();
    size_t n = std::min(chunk_ ? p.size() / chunk_ * chunk_ : p.size(), piece.size());
    std::memcpy(p.data(), piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    log.push_back("read " + std::to_string(n));
    co_return n;
  }
  Task<Result<void>> WaitReadable() override {
    log.push_back("wait");
    if (wait_error) co_return Fail(*wait_error);
    co_return Result<void>{};
  }
  Task<Result<size_t>> Write(std::span<const std::byte> p) override { co_return p.size(); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

  std::vector<std::string> log;
  std::vector<size_t> rooms;
  std::vector<const std::byte*> regions;  // where each read's room began
  std::optional<Error> wait_error;

 private:
  std::deque<std::string> pieces_;
  size_t chunk_;
};

TEST(Copy, WaitsForTheSourceBeforeItsBufferUnlessTheLastReadWasLong) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<LoggingSource>(std::deque<std::string>{std::string(9, 'a'), std::string(40000, 'b'),
                                                                       std::string(5000, 'c'), std::string(100, 'd')});
    auto dst = std::make_shared<net::testconn::ScriptConn>();
    auto n = co_await Copy(dst, src);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 9 + 40000 + 5000 + 100);
    EXPECT_EQ(dst->written,
              std::string(9, 'a') + std::string(40000, 'b') + std::string(5000, 'c') + std::string(100, 'd'));
    const std::vector<std::string> want = {"wait",      "read 9",   "wait", "read 32768", "read 7232",
                                           "read 5000", "read 100", "wait", "read end"};
    EXPECT_EQ(src->log, want);
  });
}

// Between connections that cannot splice, a read that fills its buffer takes the next one of
// the bulk size, which stays while reads come long, and a shorter read goes back to the
// relay's size.
TEST(Copy, ABulkTransferThatCannotSpliceReadsInLargeRegions) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<LoggingSource>(std::deque<std::string>{
        std::string(100000, 'b'), std::string(300000, 'c'), std::string(20000, 'd'), std::string(40000, 'e')});
    auto dst = std::make_shared<net::testconn::ScriptConn>();
    auto n = co_await Copy(dst, src);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(dst->written,
              std::string(100000, 'b') + std::string(300000, 'c') + std::string(20000, 'd') + std::string(40000, 'e'));
    const std::vector<std::string> want = {"wait",       "read 32768", "read 67232", "read 262144", "read 37856",
                                           "read 20000", "read 32768", "read 7232",  "read end"};
    EXPECT_EQ(src->log, want);
    const std::vector<size_t> rooms = {32768, 262144, 262144, 262144, 262144, 32768, 262144, 32768};
    EXPECT_EQ(src->rooms, rooms);
  });
}

// A writer that queues the buffers it is handed and sends them later, as a multiplexed
// stream does: each stays taken until the end of the copy.
class QueueingSink final : public Conn {
 public:
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    written += p.size();
    co_return p.size();
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    written += b.Len();
    queued.push_back(std::move(b));
    co_return Result<void>{};
  }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

  size_t written = 0;
  std::vector<buf::Buffer> queued;
};

// The large region of a bulk transfer is taken once and read into again while reads come
// long, however long its writer keeps the buffers it is handed: a region per read would be a
// large allocation each time, beyond the pool's classes. A short read gives it back, and the
// next long run takes one afresh.
TEST(Copy, ABulkRunReadsIntoOneLargeRegion) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<LoggingSource>(std::deque<std::string>{
        std::string(32768 + 4 * 262144, 'b'), std::string(5000, 'c'), std::string(32768 + 2 * 262144, 'd')});
    auto dst = std::make_shared<QueueingSink>();
    auto n = co_await Copy(dst, src);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(dst->written, size_t(32768 + 4 * 262144 + 5000 + 32768 + 2 * 262144));
    const std::vector<std::string> want = {"wait",        "read 32768",  "read 262144", "read 262144", "read 262144",
                                           "read 262144", "read 5000",   "read 32768",  "read 262144", "read 262144",
                                           "read end"};
    CO_ASSERT_EQ(src->log, want);
    // Reads 1-5 use the large region, the short one of 5,000 bytes ending the run; read 6 is
    // the small buffer's again, and reads 7-9 the region of the second run.
    for (size_t i = 2; i <= 5; ++i) EXPECT_EQ(src->regions[i], src->regions[1]) << "read " << i;
    for (size_t i = 8; i <= 9; ++i) EXPECT_EQ(src->regions[i], src->regions[7]) << "read " << i;
    EXPECT_EQ(src->rooms[6], size_t{32768});
  });
}

// A protocol whose chunks carry 16,383 bytes fills a 32 KiB buffer with two of them, two bytes
// short: that still tells of a bulk transfer, and the next read has the large region's room.
TEST(Copy, WholeChunksThatLeaveAFewBytesOfTheBufferReachTheLargeRegion) {
  testing::RunTask([]() -> Task<void> {
    constexpr size_t kChunk = 16383;
    auto src = std::make_shared<LoggingSource>(std::deque<std::string>{std::string(kChunk * 20, 'x')}, kChunk);
    auto dst = std::make_shared<net::testconn::ScriptConn>();
    auto n = co_await Copy(dst, src);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, int64_t(kChunk * 20));
    const std::vector<std::string> want = {"wait", "read 32766", "read 262128", "read 32766", "read end"};
    EXPECT_EQ(src->log, want);
    const std::vector<size_t> rooms = {32768, 262144, 262144, 262144};
    EXPECT_EQ(src->rooms, rooms);
  });
}

// A wait that fails ends the copy as a failed read would: with its error, or without one at
// the end of the stream.
TEST(Copy, AFailedWaitEndsTheCopyWithItsError) {
  testing::RunTask([]() -> Task<void> {
    auto dst = std::make_shared<net::testconn::ScriptConn>();
    auto timed_out = std::make_shared<LoggingSource>(std::deque<std::string>{"never read"});
    timed_out->wait_error = OpError("read", "tcp", "127.0.0.1:1", ErrTimeout());
    auto n = co_await Copy(dst, timed_out);
    CO_ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().IsTimeout());
    EXPECT_EQ(timed_out->log, std::vector<std::string>{"wait"});
    auto ended = std::make_shared<LoggingSource>(std::deque<std::string>{"never read"});
    ended->wait_error = ErrEOF();
    auto m = co_await Copy(dst, ended);
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(*m, 0);
    EXPECT_TRUE(dst->written.empty());
  });
}

}  // namespace
}  // namespace zelk::netio
