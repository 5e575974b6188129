// The byte ring keeps its bytes in order through wrap-around and growth, shows them where they
// lie, and holds storage only for what it carries.
#include "kernel/tun/netstack/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace zelk::tun::netstack {
namespace {

TEST(ByteRing, GrowsWithItsBytesAndKeepsTheirOrder) {
  constexpr size_t kCap = 64 * 1024;
  ByteRing ring(kCap);
  EXPECT_EQ(ring.Allocated(), 0u);
  EXPECT_EQ(ring.Free(), kCap);
  std::vector<std::byte> small(100, std::byte{1});
  EXPECT_EQ(ring.Push(small), 100u);
  EXPECT_LE(ring.Allocated(), 4096u);  // a connection that carries little holds little

  // Random pushes and reads against a plain queue, with the head wrapping around while the
  // storage grows.
  std::deque<std::byte> model(small.begin(), small.end());
  std::mt19937 rng(7);
  uint8_t next = 0;
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::byte> in(rng() % 9000);
    for (auto& b : in) b = std::byte{next++};
    const size_t pushed = ring.Push(in);
    EXPECT_EQ(pushed, std::min(in.size(), kCap - model.size()));
    model.insert(model.end(), in.begin(), in.begin() + static_cast<long>(pushed));
    next = static_cast<uint8_t>(next - (in.size() - pushed));
    const size_t take = std::min<size_t>(rng() % 12000, ring.Size());
    std::vector<std::byte> out(take);
    ring.Peek(0, out);
    // The same bytes in place: the pieces before and after the wrap, one after the other.
    const size_t skip = take == 0 ? 0 : rng() % take;
    const auto [first, second] = ring.View(skip, take - skip);
    ASSERT_EQ(first.size() + second.size(), take - skip);
    std::vector<std::byte> viewed(first.begin(), first.end());
    viewed.insert(viewed.end(), second.begin(), second.end());
    ASSERT_TRUE(std::equal(viewed.begin(), viewed.end(), model.begin() + static_cast<long>(skip))) << "at step " << i;
    ring.Consume(take);
    ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin())) << "at step " << i;
    model.erase(model.begin(), model.begin() + static_cast<long>(take));
    ASSERT_EQ(ring.Size(), model.size());
    EXPECT_EQ(ring.Free(), kCap - model.size());
    ASSERT_LE(ring.Allocated(), kCap);
  }
  // A full ring takes nothing more.
  std::vector<std::byte> fill(kCap, std::byte{9});
  ring.Push(fill);
  EXPECT_EQ(ring.Size(), kCap);
  EXPECT_EQ(ring.Push(small), 0u);
}

// Storage grown for a burst goes back only once the ring is empty, and the ring works on.
TEST(ByteRing, GivesBackGrownStorageOnlyWhenEmpty) {
  ByteRing ring(1 << 20);
  std::vector<std::byte> burst(300000, std::byte{5});
  ASSERT_EQ(ring.Push(burst), burst.size());
  ring.Consume(burst.size() - 10);
  ring.ReleaseIfEmpty();
  EXPECT_GE(ring.Allocated(), burst.size());  // ten bytes still held
  ring.Consume(10);
  EXPECT_TRUE(ring.Grown());
  ring.ReleaseIfEmpty();
  EXPECT_EQ(ring.Allocated(), 4096u);
  EXPECT_FALSE(ring.Grown());
  std::vector<std::byte> in(5000), out(5000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::byte(i);
  ASSERT_EQ(ring.Push(in), in.size());
  ring.Peek(0, out);
  EXPECT_TRUE(in == out);
}

}  // namespace
}  // namespace zelk::tun::netstack
