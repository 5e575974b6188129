// The send queue keeps its bytes in order across copied and kept chunks, shows them where they
// lie in at most the pieces asked for, and holds storage only for what it carries.
#include "kernel/tun/netstack/send_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace zelk::tun::netstack {
namespace {

buf::Buffer Filled(size_t n, uint8_t& next) {
  auto b = buf::Buffer::New(n);
  for (auto& x : b.FreeBytes().first(n)) x = std::byte{next++};
  (void)b.Extend(n);
  return b;
}

std::vector<std::byte> Joined(std::span<const SendQueue::Piece> pieces) {
  std::vector<std::byte> v;
  for (const auto& p : pieces) v.insert(v.end(), p.bytes.begin(), p.bytes.end());
  return v;
}

// Random copies, kept buffers, views and acknowledgements against a plain queue.
TEST(SendQueue, KeepsOrderAcrossCopiedAndKeptChunks) {
  constexpr size_t kCap = 1 << 20;
  SendQueue q(kCap);
  std::deque<std::byte> model;
  std::mt19937 rng(3);
  uint8_t next = 0;
  size_t kept = 0;
  for (int i = 0; i < 1500; ++i) {
    const size_t n = rng() % 3 == 0 ? rng() % 70000 : rng() % 3000;
    uint8_t before = next;
    auto b = Filled(n, next);
    const bool keeps = SendQueue::Keeps(b);
    const std::byte* where = b.Bytes().data();
    const bool fits = n <= q.Free();
    ASSERT_EQ(q.Take(b), fits);
    if (!fits) {
      EXPECT_EQ(b.Len(), n) << "a refused buffer is left as it was";
      next = before;
      continue;
    }
    std::vector<std::byte> in(n);
    for (auto& x : in) x = std::byte{before++};
    model.insert(model.end(), in.begin(), in.end());
    if (keeps && n > 0) {
      // A kept buffer's bytes are where they were: the first piece of them is that storage.
      std::array<SendQueue::Piece, 1> at;
      ASSERT_EQ(q.View(q.Size() - n, n, at), n);
      EXPECT_EQ(at[0].bytes.data(), where);
      ++kept;
    }
    ASSERT_EQ(q.Size(), model.size());
    // Views at a random offset, in three pieces and in as many as they take.
    if (!model.empty()) {
      const size_t off = rng() % model.size();
      const size_t len = std::min<size_t>(rng() % 140000, model.size() - off);
      std::array<SendQueue::Piece, 3> three;
      const size_t got = q.View(off, len, three);
      EXPECT_EQ(got, q.Reach(off, len, 3));
      ASSERT_LE(got, len);
      auto v = Joined(std::span(three).first(static_cast<size_t>(
          std::count_if(three.begin(), three.end(), [](const auto& p) { return !p.bytes.empty(); }))));
      ASSERT_EQ(v.size(), got);
      ASSERT_TRUE(std::equal(v.begin(), v.end(), model.begin() + static_cast<long>(off))) << "at step " << i;
      std::vector<SendQueue::Piece> all(64);
      ASSERT_EQ(q.View(off, len, all), len) << "at step " << i;
      std::vector<std::byte> copy(len);
      q.Peek(off, copy);
      ASSERT_TRUE(std::equal(copy.begin(), copy.end(), model.begin() + static_cast<long>(off))) << "at step " << i;
    }
    const size_t ack = std::min<size_t>(rng() % 40000, q.Size());
    q.Consume(ack);
    model.erase(model.begin(), model.begin() + static_cast<long>(ack));
    ASSERT_EQ(q.Size(), model.size());
    EXPECT_EQ(q.Free(), kCap - model.size());
    // Storage stays within a few times the bytes held, plus the chunk at the front that
    // acknowledgements have emptied in part.
    ASSERT_LE(q.Allocated(), 4 * q.Size() + (128 << 10)) << "at step " << i;
  }
  EXPECT_GT(kept, 50u);
  q.Consume(q.Size());
  EXPECT_EQ(q.Allocated(), 0u) << "an empty queue holds no storage";
}

// A piece handed out keeps its bytes after the queue has dropped them; a queue that carries
// little holds little; small buffers are copied, large full ones kept.
TEST(SendQueue, PiecesOutliveTheirAcknowledgement) {
  SendQueue q(1 << 20);
  uint8_t next = 0;
  std::vector<std::byte> small(100, std::byte{7});
  EXPECT_EQ(q.Push(small), 100u);
  EXPECT_LE(q.Allocated(), 4096u);
  auto big = Filled(65536, next);
  EXPECT_TRUE(SendQueue::Keeps(big));
  auto half = buf::Buffer::New(65536);
  (void)half.Extend(20000);
  EXPECT_FALSE(SendQueue::Keeps(half)) << "a buffer mostly empty would hold more than it carries";
  auto tiny = buf::Buffer::New(1000);
  (void)tiny.Extend(1000);
  EXPECT_FALSE(SendQueue::Keeps(tiny));
  ASSERT_TRUE(q.Take(big));
  std::array<SendQueue::Piece, 3> pieces;
  ASSERT_EQ(q.View(50, 65536, pieces), 65536u);
  EXPECT_EQ(pieces[0].bytes.size(), 50u);
  EXPECT_EQ(pieces[1].bytes.size(), 65486u);
  q.Consume(q.Size());
  EXPECT_EQ(q.Allocated(), 0u);
  // The pieces still hold the bytes they were made with.
  for (size_t i = 0; i < pieces[1].bytes.size(); ++i)
    ASSERT_EQ(pieces[1].bytes[i], std::byte{static_cast<uint8_t>(i)}) << i;
  // A full queue refuses what does not fit whole and copies what does.
  SendQueue full(1000);
  EXPECT_EQ(full.Push(std::vector<std::byte>(900)), 900u);
  auto more = Filled(200, next);
  EXPECT_FALSE(full.Take(more));
  EXPECT_EQ(more.Len(), 200u);
  EXPECT_EQ(full.Push(std::vector<std::byte>(200)), 100u);
}

}  // namespace
}  // namespace zelk::tun::netstack
