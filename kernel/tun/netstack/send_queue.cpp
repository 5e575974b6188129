#include "kernel/tun/netstack/send_queue.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kernel/common/pool/alloc.h"

namespace zelk::tun::netstack {
namespace {

// Copies go into chunks of at least this, each twice the one they filled before it (up to the
// pool's largest class): a connection that carries little holds little, a stream of copies
// gets chunks that a super-packet spans in one or two pieces, and a chunk that a kept buffer
// cuts short holds no more than twice the copies before it.
constexpr size_t kSmallestChunk = 4096;
// Buffers from this size on are kept as they are; a smaller one costs less to copy than the
// pieces it would cut segments into.
constexpr size_t kKeptAtLeast = 16 * 1024;

}  // namespace

bool SendQueue::Keeps(const buf::Buffer& b) { return b.Len() >= kKeptAtLeast && b.Len() * 2 >= b.Cap(); }

void SendQueue::AddChunk(size_t want) {
  const bool after_copies = !chunks_.empty() && chunks_.back().copied;
  const size_t grown = after_copies ? 2 * chunks_.back().store->Cap() : 0;
  const size_t size = std::clamp(std::bit_ceil(std::max(want, grown)), kSmallestChunk, pool::kMaxClass);
  auto store = std::make_shared<buf::Buffer>(buf::Buffer::New(size));
  Chunk c;
  c.data = store->FreeBytes().data();
  c.room = store->FreeLen();
  c.at = head_ + size_;
  c.copied = true;
  c.store = std::move(store);
  allocated_ += c.room;
  chunks_.push_back(std::move(c));
}

size_t SendQueue::Push(std::span<const std::byte> p) {
  const size_t n = std::min(p.size(), Free());
  for (size_t done = 0; done < n;) {
    if (chunks_.empty() || chunks_.back().room == 0) AddChunk(n - done);
    Chunk& c = chunks_.back();
    const size_t k = std::min(c.room, n - done);
    std::memcpy(c.data + c.len, p.data() + done, k);
    c.len += k;
    c.room -= k;
    size_ += k;
    done += k;
  }
  return n;
}

bool SendQueue::Take(buf::Buffer& b) {
  if (b.Len() > Free()) return false;
  if (!Keeps(b)) {
    Push(b.Bytes());
    return true;
  }
  Chunk c;
  c.data = b.Bytes().data();
  c.len = b.Len();
  c.at = head_ + size_;
  allocated_ += b.Cap();
  c.store = std::make_shared<buf::Buffer>(std::move(b));
  size_ += c.len;
  chunks_.push_back(std::move(c));
  return true;
}

size_t SendQueue::Find(size_t offset) const {
  const uint64_t pos = head_ + offset;
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), pos, [](uint64_t p, const Chunk& c) { return p < c.at; });
  return static_cast<size_t>(it - chunks_.begin()) - 1;
}

template <class Each>
size_t SendQueue::Walk(size_t offset, size_t n, size_t pieces, Each each) const {
  if (n == 0) return 0;
  size_t i = Find(offset);
  size_t skip = static_cast<size_t>(head_ + offset - chunks_[i].at);
  size_t done = 0;
  for (size_t used = 0; done < n && used < pieces; ++i, ++used, skip = 0) {
    const size_t k = std::min(chunks_[i].len - skip, n - done);
    each(chunks_[i], skip, k);
    done += k;
  }
  return done;
}

void SendQueue::Peek(size_t offset, std::span<std::byte> out) const {
  std::byte* to = out.data();
  Walk(offset, out.size(), SIZE_MAX, [&](const Chunk& c, size_t skip, size_t k) {
    std::memcpy(to, c.data + skip, k);
    to += k;
  });
}

size_t SendQueue::View(size_t offset, size_t n, std::span<Piece> out) const {
  Piece* to = out.data();
  return Walk(offset, n, out.size(), [&](const Chunk& c, size_t skip, size_t k) {
    *to++ = {std::span<const std::byte>(c.data + skip, k), c.store};
  });
}

size_t SendQueue::Reach(size_t offset, size_t n, size_t pieces) const {
  return Walk(offset, n, pieces, [](const Chunk&, size_t, size_t) {});
}

void SendQueue::Consume(size_t n) {
  size_ -= n;
  head_ += n;
  while (n > 0) {
    Chunk& c = chunks_.front();
    const size_t k = std::min(n, c.len);
    c.data += k;
    c.len -= k;
    c.at += k;
    n -= k;
    if (c.len == 0) {
      allocated_ -= c.store->Cap();
      chunks_.pop_front();
    }
  }
}

}  // namespace zelk::tun::netstack
