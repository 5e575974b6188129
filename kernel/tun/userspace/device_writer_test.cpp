// The device writer hands every packet to the device in the order it took them, drops only
// beyond its queue's bound while the device is slow, and ends without writing more.
#include "kernel/tun/userspace/device_writer.h"

#include <gtest/gtest.h>

#include <future>

namespace zelk::tun::userspace {
namespace {

constexpr size_t kBound = 4096;  // the stack's default out queue

std::vector<netstack::OutPacket> Numbered(uint32_t& next, size_t n) {
  std::vector<netstack::OutPacket> v(n);
  for (auto& p : v) {
    p.head = buf::Buffer::New(sizeof next);
    p.head.Write(std::as_bytes(std::span(&next, 1)));
    ++next;
  }
  return v;
}

uint32_t NumberOf(const netstack::OutPacket& p) {
  uint32_t n = 0;
  std::memcpy(&n, p.head.Bytes().data(), sizeof n);
  return n;
}

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> written;
  void Add(std::vector<netstack::OutPacket>& packets) {
    std::lock_guard l(mu);
    for (auto& p : packets) written.push_back(NumberOf(p));
    cv.notify_all();
  }
  void WaitFor(size_t n) {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return written.size() >= n; }))
        << written.size() << " of " << n << " written";
  }
};

// Two threads take turns handing batches over, as the stack's deliverers do: every packet
// reaches the device once, in the order handed over.
TEST(DeviceWriter, WritesEveryPacketInTheOrderTaken) {
  Recorder rec;
  DeviceWriter w([&](std::vector<netstack::OutPacket>& p) { rec.Add(p); }, kBound);
  std::mutex turn;
  uint32_t next = 0;
  constexpr uint32_t kTotal = 50000;
  auto producer = [&] {
    for (;;) {
      std::lock_guard l(turn);
      if (next >= kTotal) return;
      auto batch = Numbered(next, std::min<size_t>(1 + next % 37, kTotal - next));
      w.Take(batch);
      // Stay under the bound: the writer never drops here.
      while (next - [&] {
        std::lock_guard r(rec.mu);
        return rec.written.size();
      }() > kBound / 2)
        std::this_thread::yield();
    }
  };
  std::thread a(producer), b(producer);
  a.join();
  b.join();
  rec.WaitFor(kTotal);
  EXPECT_EQ(w.Dropped(), 0u);
  ASSERT_EQ(rec.written.size(), kTotal);
  for (uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(rec.written[i], i) << "out of order";
}

// While the device does not take what it is given, the queue holds kBound packets and
// drops the rest; what it held leaves in order once the device takes again. After Stop
// nothing more is written.
TEST(DeviceWriter, DropsBeyondItsBoundAndStopsWriting) {
  Recorder rec;
  std::promise<void> unblock;
  auto blocked = unblock.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  DeviceWriter w(
      [&](std::vector<netstack::OutPacket>& p) {
        if (first.exchange(false)) {
          entered.set_value();
          blocked.wait();
        }
        rec.Add(p);
      },
      kBound);
  uint32_t next = 0;
  auto one = Numbered(next, 1);
  w.Take(one);
  entered.get_future().wait();  // the writer holds this one and its queue is empty
  auto many = Numbered(next, kBound + 100);
  w.Take(many);
  EXPECT_EQ(w.Dropped(), 100u);
  unblock.set_value();
  rec.WaitFor(kBound + 1);
  {
    std::lock_guard l(rec.mu);
    for (uint32_t i = 0; i < rec.written.size(); ++i) ASSERT_EQ(rec.written[i], i);
  }
  w.Stop();
  auto late = Numbered(next, 5);
  w.Take(late);
  w.Stop();
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.written.size(), kBound + 1) << "written after Stop";
}

}  // namespace
}  // namespace zelk::tun::userspace
