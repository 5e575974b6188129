/*
 * Encodes and decodes text with a fixed canonical Huffman code over bytes, plus an end-of-string
 * symbol. Only the code lengths are stored; the codes themselves are built once, on first use,
 * into a table that Encode and Decode share. Encode packs codes from the most significant bit and
 * fills the last byte with ones, and Decode accepts just that form of padding.
 */
#include "kernel/common/huffman/huffman.h"

#include <array>

namespace zelk::huffman {

namespace {

// Code lengths in bits of the 256 byte values; EOS (symbol 256) takes 30.
constexpr std::array<uint8_t, 256> kBits = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28,
    28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,  5,  5,  5,  6,  6,  6,  6,  6,  6,  6,
    7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
    7,  8,  7,  8,  13, 19, 13, 14, 6,  15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,
    5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28, 20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23, 24,
    24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22,
    23, 23, 21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23, 26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26,
    27, 27, 26, 24, 25, 19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23,
    22, 22, 25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26};
constexpr int kEosBits = 30;
constexpr int kMaxBits = 30;

// The canonical code: per length, the first code and the symbols in order.
struct Canonical {
  // Codes are right-aligned: the low bits[s] bits count, and the first bit sent is the highest of
  // them.
  std::array<uint32_t, 257> code{};
  std::array<uint8_t, 257> bits{};
  std::array<uint32_t, kMaxBits + 2> first_code{};   // first code of each length
  std::array<uint16_t, kMaxBits + 2> first_index{};  // its position in `ordered`
  std::array<uint16_t, kMaxBits + 2> count{};
  std::array<uint16_t, 257> ordered{};  // symbols by (length, symbol)

  // Numbers the symbols by length, then by value. If the codes of one length end at 9, next is 10
  // and the following length starts at 20, which keeps any code from being a prefix of a longer
  // one.
  Canonical() {
    for (int s = 0; s < 256; ++s) bits[s] = kBits[s];
    bits[256] = kEosBits;
    uint16_t n = 0;
    uint32_t next = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      first_code[len] = next;
      first_index[len] = n;
      for (int s = 0; s <= 256; ++s) {
        if (bits[s] != len) continue;
        code[s] = next++;
        ordered[n++] = static_cast<uint16_t>(s);
        ++count[len];
      }
      // Needed for lengths without symbols too, as each extra bit doubles the code space.
      next <<= 1;
    }
  }
};

const Canonical& Table() {
  static const Canonical table;
  return table;
}

}  // namespace

uint8_t CodeBits(uint8_t symbol) { return kBits[symbol]; }

// Rounds up to whole bytes: 13 bits take 2, and empty text takes 0.
int64_t EncodedSize(std::string_view text) {
  int64_t bits = 0;
  for (unsigned char c : text) bits += kBits[c];
  return (bits + 7) / 8;
}

std::vector<uint8_t> Encode(std::string_view text) {
  const auto& t = Table();
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(EncodedSize(text)));
  uint64_t acc = 0;
  int have = 0;
  for (unsigned char c : text) {
    // At most 7 bits are pending and a code adds at most 30, so 64 bits are ample. Bits already
    // written are not cleared; the cast to a byte below drops them.
    acc = acc << t.bits[c] | t.code[c];
    have += t.bits[c];
    while (have >= 8) {
      have -= 8;
      out.push_back(static_cast<uint8_t>(acc >> have));
    }
  }
  // With 3 bits left they move up by 5 and the low five bits are set by 0xff >> 3 = 0x1f.
  if (have > 0) out.push_back(static_cast<uint8_t>(acc << (8 - have) | (0xff >> have)));
  return out;
}

std::optional<std::string> Decode(std::span<const uint8_t> data) {
  const auto& t = Table();
  std::string out;
  uint32_t code = 0;
  int len = 0;
  for (uint8_t byte : data) {
    for (int bit = 7; bit >= 0; --bit) {
      code = code << 1 | ((byte >> bit) & 1);
      ++len;
      if (len > kMaxBits) return std::nullopt;
      // The code is complete when it lies below the first code of the next length class.
      if (t.count[len] && code - t.first_code[len] < t.count[len] && code >= t.first_code[len]) {
        // The offset within the length class is also the offset in ordered: with first code 20 at
        // index 10, code 23 is ordered[13].
        const uint16_t symbol = t.ordered[t.first_index[len] + (code - t.first_code[len])];
        if (symbol == 256) return std::nullopt;  // EOS must not appear
        out.push_back(static_cast<char>(symbol));
        code = 0;
        len = 0;
      }
    }
  }
  // What is left is padding: at most 7 bits, all ones.
  if (len > 7 || code != (1u << len) - 1) return std::nullopt;
  // Reached with len 0 when the input is empty or ends on a code boundary; three leftover bits
  // must have been 111.
  return out;
}

}  // namespace zelk::huffman
