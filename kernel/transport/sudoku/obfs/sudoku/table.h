// Sudoku grids and the per-key tables of the grid codec. Every payload byte travels as four
// clues (a digit in a cell) of a 4x4 Sudoku grid that those four clues determine uniquely; a
// key shuffles which grid stands for which byte, and a byte layout says how a clue, or a 6-bit
// group of the packed downlink, becomes one wire byte and which wire bytes are padding. Both
// peers derive bit-identical tables from the same key, mode and custom pattern, so every rule
// in table.cpp that shapes table content is part of the wire format. Tables are built once per
// configuration and then shared read-only by every connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::sudoku {

// 16 cells in row-major order, each a digit 1 to 4.
using Grid = std::array<uint8_t, 16>;

// All 288 grids in lexicographic row-major order.
const std::vector<Grid>& GenerateAllGrids();

// How clues and 6-bit groups map onto wire bytes in one direction.
struct ByteLayout {
  std::string name;  // "ascii", "entropy" or "custom(<pattern>)"
  uint8_t hintMask = 0;
  uint8_t hintValue = 0;
  uint8_t padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<std::array<uint8_t, 16>, 4> encodeHint{};  // [digit - 1][cell]
  std::array<uint8_t, 64> encodeGroup{};
  std::array<uint8_t, 256> decodeGroup{};
  std::array<bool, 256> groupValid{};

  bool isHint(uint8_t b) const { return hintTable[b]; }
  uint8_t hintByte(int digitIndex, int cell) const { return encodeHint[digitIndex][cell]; }
  uint8_t groupByte(int g) const { return encodeGroup[g & 63]; }
};

std::shared_ptr<const ByteLayout> newASCIILayout();
std::shared_ptr<const ByteLayout> newEntropyLayout();
Result<std::shared_ptr<const ByteLayout>> newCustomLayout(std::string_view pattern);

// Clue sets are looked up by their decode key: the four wire bytes sorted ascending and packed
// big-endian. An open-addressed table sized for the largest table (256 x 128 sets).
class DecodeMap {
 public:
  DecodeMap();
  void Set(uint32_t key, uint8_t value);
  // The byte of a decode key, or -1.
  int Find(uint32_t key) const {
    uint32_t i = Slot(key);
    for (;;) {
      const Entry& e = entries_[i];
      if (e.value < 0) return -1;
      if (e.key == key) return e.value;
      i = (i + 1) & kMask;
    }
  }
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kSlots = 1u << 16;
  static constexpr uint32_t kMask = kSlots - 1;
  static uint32_t Slot(uint32_t key) { return (key * 0x9E3779B1u) >> 16; }
  struct Entry {
    uint32_t key = 0;
    int16_t value = -1;
  };
  std::vector<Entry> entries_;
  size_t size_ = 0;
};

inline uint32_t DecodeKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // A four-element sorting network of minima and maxima (conditional moves: clue orders are
  // random, so compare-and-branch would mispredict half the time).
  const auto order = [](uint8_t& x, uint8_t& y) {
    const uint8_t lo = std::min(x, y), hi = std::max(x, y);
    x = lo;
    y = hi;
  };
  order(a, b);
  order(c, d);
  order(a, c);
  order(b, d);
  order(b, c);
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

using ClueSet = std::array<uint8_t, 4>;

struct Table {
  std::array<std::vector<ClueSet>, 256> EncodeTable;
  DecodeMap decodeMap;
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;
  std::shared_ptr<const ByteLayout> layout;
  // The table of the other direction, or null when both directions share this one. The uplink
  // owns its downlink; the downlink points back without owning.
  std::shared_ptr<const Table> ownedOpposite;
  const Table* opposite = nullptr;
  uint32_t hint = 0;

  // The byte of four clue bytes in any order, or -1.
  int Decode(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const { return decodeMap.Find(DecodeKey(a, b, c, d)); }
};

using TablePtr = std::shared_ptr<const Table>;

// The fingerprint; 0 for no table.
inline uint32_t Hint(const TablePtr& t) { return t ? t->hint : 0; }
// The other direction's table (the table itself when it has none); null for no table. The
// result keeps the uplink of the pair alive.
TablePtr OppositeDirection(const TablePtr& t);

enum class Preference { kASCII, kEntropy };
struct ASCIIMode {
  Preference uplink = Preference::kEntropy;
  Preference downlink = Preference::kEntropy;
  friend bool operator==(const ASCIIMode&, const ASCIIMode&) = default;
};

Result<ASCIIMode> ParseASCIIMode(std::string_view mode);
Result<std::string> NormalizeASCIIMode(std::string_view mode);

// The uplink table of a key (the AEAD seed), mode and custom pattern, its opposite set.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view customPattern);

// Internal, exposed for tests.
Result<std::shared_ptr<const ByteLayout>> resolveLayout(std::string_view mode, std::string_view customPattern);
Result<std::shared_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view mode,
                                                       std::string_view customPattern);
uint32_t tableHintFingerprint(std::string_view key, std::string_view canonicalMode, std::string_view upPattern,
                              std::string_view downPattern);

// The additive lagged Fibonacci generator of the table shuffle (607 words, lag 273).
class ShuffleRand {
 public:
  explicit ShuffleRand(int64_t seed);
  int64_t Int63();
  uint32_t Uint32() { return uint32_t(Int63() >> 31); }
  // Uniform in [0, n) for 0 < n < 2^31.
  uint32_t Bounded(uint32_t n);
  // The Fisher-Yates shuffle of n elements (swap callback).
  template <class Swap>
  void Shuffle(int n, Swap swap) {
    for (int i = n - 1; i > 0; --i) swap(i, int(Bounded(uint32_t(i + 1))));
  }
  // The generator's fixed additive table.
  static const std::array<int64_t, 607>& Cooked();

 private:
  std::array<uint64_t, 607> vec_;
  int tap_ = 0;
  int feed_ = 334;
};

}  // namespace zelk::sudoku
