// A TCP connection's send queue: the bytes from the oldest unacknowledged one on, as a list of
// chunks. A large buffer the writer hands over (the relay's pooled read buffer) becomes a chunk
// as it is, with no copy; smaller writes are copied into pooled chunks sized by what the queue
// holds. Segments are sent from where the chunks hold their bytes, and each piece handed out
// keeps its chunk alive, so a packet still on its way when its bytes are acknowledged reads
// what it was made with. A chunk goes back to the pool once every byte of it is acknowledged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "kernel/common/buf/buffer.h"

namespace zelk::tun::netstack {

class SendQueue {
 public:
  // One run of queued bytes and the chunk it lies in.
  struct Piece {
    std::span<const std::byte> bytes;
    std::shared_ptr<const void> owner;
  };

  explicit SendQueue(size_t capacity) : cap_(capacity) {}

  size_t Size() const { return size_; }
  size_t Capacity() const { return cap_; }
  size_t Free() const { return cap_ - size_; }
  bool Empty() const { return size_ == 0; }
  // Bytes of storage held now (tests).
  size_t Allocated() const { return allocated_; }

  // Appends a copy of as much of p as fits; returns the count.
  size_t Push(std::span<const std::byte> p);
  // Appends all of b's bytes, holding b itself when Keeps(b) and copying them else; false,
  // with b untouched, when they do not all fit.
  bool Take(buf::Buffer& b);
  // Whether Take holds b as it is: a buffer large and full enough that the storage held stays
  // within twice the bytes queued.
  static bool Keeps(const buf::Buffer& b);

  // Copies out bytes from `offset` on (offset + out.size() <= Size()).
  void Peek(size_t offset, std::span<std::byte> out) const;
  // The bytes from `offset` on, at most `n` of them, in at most out.size() pieces: fills the
  // pieces in order and returns how many bytes they hold (n, unless the pieces ran out).
  size_t View(size_t offset, size_t n, std::span<Piece> out) const;
  // How many of the `n` bytes from `offset` on lie in at most `pieces` pieces.
  size_t Reach(size_t offset, size_t n, size_t pieces) const;

  // Drops n bytes from the front (n <= Size()).
  void Consume(size_t n);

 private:
  struct Chunk {
    std::shared_ptr<buf::Buffer> store;
    std::byte* data = nullptr;  // the chunk's first byte still queued
    size_t len = 0;             // its bytes in the queue, from data on
    size_t room = 0;            // bytes after them that copies may still fill
    uint64_t at = 0;            // the stream position of data[0]
    bool copied = false;        // storage of the queue's own, not a buffer kept as it is
  };
  // The index of the chunk holding the byte at `offset` (< Size()).
  size_t Find(size_t offset) const;
  // Calls each(chunk, skip, k) for the bytes from `offset` on, at most `n` of them in at most
  // `pieces` chunks: k bytes of the chunk from its skip-th on. Returns the bytes walked.
  template <class Each>
  size_t Walk(size_t offset, size_t n, size_t pieces, Each each) const;
  void AddChunk(size_t want);

  size_t cap_;
  std::deque<Chunk> chunks_;
  uint64_t head_ = 0;  // the stream position of the first byte queued
  size_t size_ = 0;
  size_t allocated_ = 0;
};

}  // namespace zelk::tun::netstack
