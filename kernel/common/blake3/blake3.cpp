/*
 * Hashes input incrementally as a binary tree. Update collects bytes into 64-byte blocks,
 * compresses these into the current 1024-byte chunk's chaining value, and hands finished chunks to
 * PushCV, which merges equal-sized subtrees on a stack. The newest block and chunk stay
 * uncompressed until more input arrives, because the last node needs other flags than the rest.
 * Finalize folds the stack onto that pending chunk and expands the root to the requested length.
 * Key derivation runs the same machinery with another key and other flags.
 */
#include "kernel/common/blake3/blake3.h"

#include <cstring>

namespace zelk::blake3 {
namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Single bits that are ORed together, so that a chunk, a parent, the root and each mode compress
// the same words to different results.
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr uint32_t kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;
constexpr int kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// n must lie between 1 and 31, since a shift by 32 is undefined; the callers here use 16, 12, 8
// and 7.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes two message words into four state words. The additions are meant to wrap modulo 2^32, and
// each step uses the result of the one before, so the order is fixed.
void G(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The 16-word compression output: after seven rounds, the first half is the state's halves
// XORed together, the second half the upper state XORed with the chaining value.
void Compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t block_len, uint32_t flags,
              uint32_t out[16]) {
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIV[0],
                    kIV[1],
                    kIV[2],
                    kIV[3],
                    uint32_t(counter),
                    uint32_t(counter >> 32),
                    block_len,
                    flags};
  uint32_t m[16];
  // A private copy, because the words are reordered after each round while the caller's block must
  // stay as it is.
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    // The first four calls mix the columns of the 4x4 state, the next four its diagonals, so a
    // change in one column spreads to the others.
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    // Reordering in place would overwrite words still to be read, so the new order is built apart
    // and copied back.
    uint32_t p[16];
    for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
    std::memcpy(m, p, sizeof m);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Reads little-endian words byte by byte, so the result does not depend on the host's byte order.
// b must hold at least 4 * n bytes.
void Words(const std::byte* b, uint32_t* w, size_t n) {
  for (size_t i = 0; i < n; ++i)
    w[i] =
        uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 | uint32_t(b[4 * i + 3]) << 24;
}

// What the last compression of a node needs; the root's is repeated with counters for XOF.
struct Output {
  // Holding the inputs instead of the result leaves open whether the node becomes a child, through
  // ChainingValue, or the root, through Root.
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  void ChainingValue(uint32_t out[8]) const {
    uint32_t full[16];
    Compress(cv, block, counter, block_len, flags, full);
    std::memcpy(out, full, 32);
  }
  void Root(std::span<std::byte> out) const {
    // The output block number takes the place of the node's own counter. Each compression yields
    // 64 bytes, so a short output is a prefix of a longer one.
    uint64_t n = 0;
    for (size_t off = 0; off < out.size(); off += 64, ++n) {
      uint32_t full[16];
      Compress(cv, block, n, block_len, flags | kRoot, full);
      // Words are written out little-endian: byte 6 comes from word 1, shifted right by 16. The
      // second bound cuts the last block to the space left.
      for (size_t i = 0; i < 64 && off + i < out.size(); ++i) out[off + i] = std::byte(full[i / 4] >> (8 * (i % 4)));
    }
  }
};

Output ParentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags) {
  Output o{};
  // A parent starts from the mode's key, not from a child's value; the children form its 64-byte
  // block, left one first.
  std::memcpy(o.cv, key, 32);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = flags | kParent;
  return o;
}

}  // namespace

// The last block of a chunk, flagged as its end.
template <class Chunk>
Output ChunkOutput(const Chunk& c) {
  // The block is zero-filled past block_len, so all 16 words can be read. A chunk of at most 64
  // bytes has compressed no block yet, so its single block carries both the start and the end
  // flag.
  Output o{};
  std::memcpy(o.cv, c.cv, 32);
  Words(c.block.data(), o.block, 16);
  o.counter = c.counter;
  o.block_len = uint32_t(c.block_len);
  o.flags = c.flags | (c.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
  return o;
}

Hasher::Hasher() : Hasher(kIV, 0) {}

Hasher::Hasher(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  // Kept for the hasher's lifetime, since each chunk and each parent starts from this key.
  std::memcpy(key_, key, sizeof key_);
  ResetChunk(0);
}

Hasher Hasher::NewDeriveKey(std::string_view context) {
  // The first pass hashes the context under its own flag; the 32 bytes it yields become the key
  // words of a second hasher, which takes the material.
  Hasher ctx(kIV, kDeriveKeyContext);
  ctx.Update(std::as_bytes(std::span(context.data(), context.size())));
  std::array<std::byte, 32> key_bytes;
  ctx.Finalize(key_bytes);
  uint32_t key[8];
  Words(key_bytes.data(), key, 8);
  return Hasher(key, kDeriveKeyMaterial);
}

void Hasher::ResetChunk(uint64_t counter) {
  std::memcpy(chunk_.cv, key_, sizeof key_);
  chunk_.counter = counter;
  chunk_.block.fill(std::byte{0});
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
  chunk_.flags = flags_;
}

// total_chunks counts the chunk being added and must not be zero, or the loop would not end. With
// 4 chunks (binary 100) the new value merges with chunk 2, then with the node over chunks 0 and 1,
// leaving one entry. The stack thus holds one entry per set bit of the count.
void Hasher::PushCV(const uint32_t cv[8], uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  std::array<uint32_t, 8> node;
  std::memcpy(node.data(), cv, 32);
  while ((total_chunks & 1) == 0) {
    auto left = stack_.back();
    stack_.pop_back();
    // ParentOutput copies both children first, so node can be overwritten with the result.
    ParentOutput(left.data(), node.data(), key_, flags_).ChainingValue(node.data());
    total_chunks >>= 1;
  }
  stack_.push_back(node);
}

void Hasher::Update(std::span<const std::byte> input) {
  while (!input.empty()) {
    // A full chunk is closed only once more input is waiting. Exactly 1024 bytes stay pending and
    // can still become the root; byte 1025 pushes the first chunk.
    if (chunk_.Len() == kChunkLen) {
      uint32_t cv[8];
      ChunkOutput(chunk_).ChainingValue(cv);
      uint64_t total = chunk_.counter + 1;
      PushCV(cv, total);
      ResetChunk(total);
    }
    if (chunk_.block_len == kBlockLen) {
      uint32_t block[16], full[16];
      Words(chunk_.block.data(), block, 16);
      uint32_t flags = chunk_.flags | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      Compress(chunk_.cv, block, chunk_.counter, kBlockLen, flags, full);
      std::memcpy(chunk_.cv, full, 32);
      ++chunk_.blocks_compressed;
      // Clearing the block gives a shorter last block its zero padding.
      chunk_.block.fill(std::byte{0});
      chunk_.block_len = 0;
    }
    // After the two steps above neither the block nor the chunk is full, so at least one byte is
    // taken per pass and the loop ends.
    size_t want = std::min(kChunkLen - chunk_.Len(), kBlockLen - chunk_.block_len);
    size_t n = std::min(want, input.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), n);
    chunk_.block_len += n;
    input = input.subspan(n);
  }
}

void Hasher::Finalize(std::span<std::byte> out) const {
  // Works on a copy of the pending node, from the smallest, newest subtree down to the oldest.
  // After 5000 bytes the stack holds one node over chunks 0 to 3 and 904 bytes are pending, so one
  // parent joins them. With an empty stack the chunk itself is the root.
  Output o = ChunkOutput(chunk_);
  for (size_t i = stack_.size(); i-- > 0;) {
    uint32_t right[8];
    o.ChainingValue(right);
    o = ParentOutput(stack_[i].data(), right, key_, flags_);
  }
  o.Root(out);
}

std::vector<std::byte> Hash(std::span<const std::byte> input, size_t out_len) {
  Hasher h;
  h.Update(input);
  std::vector<std::byte> out(out_len);
  h.Finalize(out);
  return out;
}

std::vector<std::byte> DeriveKey(std::string_view context, std::span<const std::byte> material, size_t out_len) {
  auto h = Hasher::NewDeriveKey(context);
  h.Update(material);
  std::vector<std::byte> out(out_len);
  h.Finalize(out);
  return out;
}

}  // namespace zelk::blake3
