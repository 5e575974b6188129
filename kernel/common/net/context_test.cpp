#include "kernel/common/net/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"

namespace zelk::net {
namespace {

using namespace std::chrono_literals;
using testconn::Sleep;

// Its close, run by the thread that ends the context, lasts until a task of the I/O thread
// has run (or two seconds have passed).
struct CloseGate {
  std::atomic<bool> closing{false};
  std::atomic<bool> io_thread_ran{false};
  std::atomic<bool> released_in_time{false};

  Result<void> Close() {
    closing = true;
    for (int i = 0; i < 200 && !io_thread_ran; ++i) std::this_thread::sleep_for(10ms);
    released_in_time = io_thread_ran.load();
    return {};
  }
};

class CloseWaitsForTheIoThread : public testconn::ScriptConn, public CloseGate {
 public:
  Result<void> Close() override { return CloseGate::Close(); }
};

class PacketCloseWaitsForTheIoThread : public netio::PacketConn, public CloseGate {
 public:
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrNetClosing()); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte>, const netio::Addr&) override {
    co_return Fail(ErrNetClosing());
  }
  Result<void> Close() override { return CloseGate::Close(); }
  netio::Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
};

// The watch of a stream or of a packet connection, cancelled from another thread: the task
// waits for the close without blocking its thread, and once the wait is over the action
// holds the connection no more, so its last reference goes with the task, on the task's
// thread (never with a thread that may outlive the task's I/O loop).
template <class C>
void WatchCancelledFromAnotherThread() {
  auto conn = std::make_shared<C>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller;
  // Not RunTask: the io_context must outlive the canceller, which wakes the task through it.
  boost::asio::io_context io;
  std::optional<Error> slot;
  bool finished = false;
  long refs_after_wait = -1;
  boost::asio::co_spawn(
      io,
      [&]() -> netio::Task<void> {
        auto done = SetupContextForConn(ctx, conn);
        canceller = std::thread([&] { cancel(); });
        while (!conn->closing) co_await Sleep(1ms);
        // The close is under way on the other thread; this thread must stay free meanwhile.
        boost::asio::post(co_await boost::asio::this_coro::executor, [&] { conn->io_thread_ran = true; });
        co_await done(&slot);
        refs_after_wait = conn.use_count();
        finished = true;
      },
      boost::asio::detached);
  io.run();
  canceller.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(conn->released_in_time);
  EXPECT_EQ(slot, ErrCanceled());
  EXPECT_EQ(refs_after_wait, 1);
}

TEST(ContextConnDone, WaitsForTheCloseWithoutBlockingTheIoThread) {
  WatchCancelledFromAnotherThread<CloseWaitsForTheIoThread>();
}

TEST(ContextConnDone, WaitsForThePacketConnectionsCloseAndLetsItGo) {
  WatchCancelledFromAnotherThread<PacketCloseWaitsForTheIoThread>();
}

}  // namespace
}  // namespace zelk::net
