#include "kernel/tun/packet_ring.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::tun {
namespace {

// The producer runs far ahead of a small ring: every packet arrives once, in order, with
// the slot's own bytes (the ring wraps thousands of times).
TEST(PacketRing, CarriesEveryPacketInOrder) {
  constexpr uint32_t kPackets = 20000;
  PacketRing ring(4);
  std::thread producer([&] {
    for (uint32_t i = 0; i < kPackets; ++i) {
      PacketRing::Slot* s = ring.Free();
      ASSERT_NE(s, nullptr);
      if (s->buffer.IsNull()) s->buffer = buf::Buffer::New(64);
      s->buffer.Reset();
      auto room = s->buffer.FreeBytes();
      std::memcpy(room.data(), &i, sizeof i);
      (void)s->buffer.Extend(sizeof i);
      s->packet = s->buffer.Bytes();
      ring.Push();
    }
  });
  uint32_t next = 0;
  while (next < kPackets) {
    PacketRing::Slot* s = ring.Next();
    ASSERT_NE(s, nullptr);
    uint32_t got = 0;
    ASSERT_EQ(s->packet.size(), sizeof got);
    std::memcpy(&got, s->packet.data(), sizeof got);
    ASSERT_EQ(got, next);
    ++next;
    ring.Done();
  }
  producer.join();
}

// Stop wakes a consumer waiting on an empty ring and a producer waiting on a full one.
TEST(PacketRing, StopWakesBothSides) {
  PacketRing empty(2), full(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(full.Free(), nullptr);
    full.Push();
  }
  PacketRing::Slot* consumed = &empty.Free()[0];  // any non-null value
  PacketRing::Slot* produced = consumed;
  std::thread consumer([&] { consumed = empty.Next(); });
  std::thread producer([&] { produced = full.Free(); });
  empty.Stop();
  full.Stop();
  consumer.join();
  producer.join();
  EXPECT_EQ(consumed, nullptr);
  EXPECT_EQ(produced, nullptr);
}

}  // namespace
}  // namespace zelk::tun
