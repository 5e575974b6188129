/*
 * Builds the tables that turn payload bytes into clue sets and back. All grids are enumerated
 * once, and for each choice of four cells it is counted which digits single out one grid; both
 * results are independent of the key and cached for the process. NewTableWithCustom parses the
 * mode, computes a fingerprint, and builds one table, or a linked pair when the directions differ.
 * Each table shuffles the grids by a seed hashed from the key, assigns the first 256 to the byte
 * values, and records their unique clue sets as wire bytes of the chosen layout.
 */
#include "kernel/transport/sudoku/obfs/sudoku/table.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <mutex>

#include <openssl/sha.h>

#include "kernel/transport/sudoku/obfs/sudoku/labels.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"

namespace zelk::sudoku {
namespace {

// Depth-first search over the cells in row-major order. Trying digits in ascending order yields
// the grids in lexicographic order, which matters because the keyed shuffle starts from that
// order. Only cells before the current one are checked for a clash in row, column or 2x2 box.
void FillGrids(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  const int row = cell / 4, col = cell % 4;
  for (uint8_t d = 1; d <= 4; ++d) {
    bool ok = true;
    for (int i = 0; i < cell && ok; ++i) {
      if (g[i] != d) continue;
      const int r = i / 4, c = i % 4;
      if (r == row || c == col || (r / 2 == row / 2 && c / 2 == col / 2)) ok = false;
    }
    if (!ok) continue;
    g[cell] = d;
    FillGrids(g, cell + 1, out);
  }
  g[cell] = 0;
}

// The 1,820 four-cell combinations in lexicographic order.
const std::vector<std::array<uint8_t, 4>>& CellCombinations() {
  static const auto combos = [] {
    std::vector<std::array<uint8_t, 4>> v;
    // Each index starts above the previous one, so no cell repeats. This order also becomes the
    // order of the clue sets within EncodeTable.
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) v.push_back({a, b, c, d});
    return v;
  }();
  return combos;
}

// Packs four digits into a byte, two bits each, with the first cell lowest: digits 1, 2, 3, 4 give
// 0 + 4 + 32 + 192 = 228.
int TupleIndex(const Grid& g, const std::array<uint8_t, 4>& cells) {
  return (g[cells[0]] - 1) | ((g[cells[1]] - 1) << 2) | ((g[cells[2]] - 1) << 4) | ((g[cells[3]] - 1) << 6);
}

// For every combination and every choice of four digits in its cells: how many grids agree,
// capped at 2. A byte's grid has a determining combination where its own count is 1.
const std::vector<std::array<uint8_t, 256>>& MatchCounts() {
  // The counts do not depend on the key, so the pass over every combination and grid runs once.
  // Initialisation of a function-local static is also thread-safe.
  static const auto counts = [] {
    const auto& grids = GenerateAllGrids();
    const auto& combos = CellCombinations();
    std::vector<std::array<uint8_t, 256>> v(combos.size());
    for (size_t k = 0; k < combos.size(); ++k) {
      v[k].fill(0);
      for (const Grid& g : grids) {
        uint8_t& n = v[k][TupleIndex(g, combos[k])];
        if (n < 2) ++n;
      }
    }
    return v;
  }();
  return counts;
}

// Must run after hintTable and encodeHint are filled. A group's top two bits select the digit
// index and its low four the cell, so group 37 (100101) uses the wire byte of digit index 2, cell
// 5.
void FinishLayout(ByteLayout& l) {
  for (int b = 0; b < 256; ++b) l.groupValid[b] = l.hintTable[b];
  for (int g = 0; g < 64; ++g) l.encodeGroup[g] = l.encodeHint[g >> 4][g & 15];
}

std::array<uint8_t, 32> Sha256(std::string_view s) {
  std::array<uint8_t, 32> d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

}  // namespace

const std::vector<Grid>& GenerateAllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    Grid g{};
    FillGrids(g, 0, out);
    return out;
  }();
  return grids;
}

std::shared_ptr<const ByteLayout> newASCIILayout() {
  static const auto layout = [] {
    auto l = std::make_shared<ByteLayout>();
    l->name = "ascii";
    l->hintMask = 0x40;
    l->hintValue = 0x40;
    l->padMarker = 0x3F;
    // Padding has bit 0x40 clear and leaves out 0x0A, so it can never be taken for a clue.
    for (int b = 0x20; b <= 0x3F; ++b) l->paddingPool.push_back(uint8_t(b));
    for (int d = 0; d < 4; ++d)
      for (int c = 0; c < 16; ++c) {
        // Digit index 2 in cell 5 becomes 0x40 | 0x20 | 5 = 0x65. Only index 3 in cell 15 would
        // give 0x7F, the DEL control character; it travels as a newline, and the decode table
        // below maps 0x0A back to 0x3F.
        uint8_t b = uint8_t(0x40 | (d << 4) | c);
        l->encodeHint[d][c] = b == 0x7F ? 0x0A : b;
      }
    for (int b = 0; b < 256; ++b) {
      l->hintTable[b] = (b & 0x40) != 0 || b == 0x0A;
      if (l->hintTable[b]) l->decodeGroup[b] = b == 0x0A ? 0x3F : uint8_t(b & 0x3F);
    }
    FinishLayout(*l);
    return std::shared_ptr<const ByteLayout>(std::move(l));
  }();
  return layout;
}

std::shared_ptr<const ByteLayout> newEntropyLayout() {
  static const auto layout = [] {
    auto l = std::make_shared<ByteLayout>();
    l->name = "entropy";
    l->hintMask = 0x90;
    l->hintValue = 0x00;
    l->padMarker = 0x80;
    // Each padding byte has exactly one of the two mask bits 0x80 and 0x10 set, whereas a clue has
    // both clear.
    for (int i = 0; i < 8; ++i) {
      l->paddingPool.push_back(uint8_t(0x80 + i));
      l->paddingPool.push_back(uint8_t(0x10 + i));
    }
    // The digit index sits in bits 5 and 6, leaving bit 4 clear. Index 2 in cell 5 gives 0x45;
    // decoding shifts the digit down one place to give 0x25, group 37.
    for (int d = 0; d < 4; ++d)
      for (int c = 0; c < 16; ++c) l->encodeHint[d][c] = uint8_t((d * 32) | c);
    for (int b = 0; b < 256; ++b) {
      l->hintTable[b] = (b & 0x90) == 0;
      if (l->hintTable[b]) l->decodeGroup[b] = uint8_t(((b >> 1) & 0x30) | (b & 0x0F));
    }
    FinishLayout(*l);
    return std::shared_ptr<const ByteLayout>(std::move(l));
  }();
  return layout;
}

// Builds a layout from eight symbols, highest bit first: x marks the bits set in every clue, p the
// digit index and v the cell. Case and whitespace are ignored. For "xpxvvpvv" the x mask is 0xA0,
// and digit index 2 in cell 5 becomes 0xA0 | 0x40 | 0x09 = 0xE9.
Result<std::shared_ptr<const ByteLayout>> newCustomLayout(std::string_view pattern) {
  std::string p;
  for (char c : TrimSpace(pattern)) {
    if (!std::isspace(static_cast<unsigned char>(c))) p += char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (p.size() != 8) return Failf("custom table must have 8 symbols, got {}", p.size());
  std::vector<int> xBits, pBits, vBits;
  for (size_t i = 0; i < 8; ++i) {
    const int bit = 7 - int(i);
    switch (p[i]) {
      case 'x':
        xBits.push_back(bit);
        break;
      case 'p':
        pBits.push_back(bit);
        break;
      case 'v':
        vBits.push_back(bit);
        break;
      default:
        return Failf("invalid char '{}' in custom table", p[i]);
    }
  }
  if (xBits.size() != 2 || pBits.size() != 2 || vBits.size() != 4) {
    return Fail(Error("custom table must contain exactly 2 x, 2 p, 4 v"));
  }
  auto l = std::make_shared<ByteLayout>();
  l->name = "custom(" + p + ")";
  const uint8_t xMask = uint8_t((1 << xBits[0]) | (1 << xBits[1]));
  l->hintMask = xMask;
  l->hintValue = xMask;
  auto spread = [&](int d, int c) {
    uint8_t b = 0;
    if (d & 2) b |= uint8_t(1 << pBits[0]);
    if (d & 1) b |= uint8_t(1 << pBits[1]);
    for (int j = 0; j < 4; ++j)
      if (c & (8 >> j)) b |= uint8_t(1 << vBits[j]);
    return b;
  };
  for (int d = 0; d < 4; ++d)
    for (int c = 0; c < 16; ++c) {
      const uint8_t b = uint8_t(xMask | spread(d, c));
      l->encodeHint[d][c] = b;
      l->hintTable[b] = true;
      l->decodeGroup[b] = uint8_t((d << 4) | c);
    }
  std::vector<uint8_t> pool;
  // Padding has exactly one x bit set, so it cannot match a clue, which has both. Only bytes with
  // at least five bits set are kept.
  for (int cleared = 0; cleared < 2; ++cleared) {
    const uint8_t other = uint8_t(1 << xBits[1 - cleared]);
    for (int g = 0; g < 64; ++g) {
      const uint8_t b = uint8_t(other | spread(g >> 4, g & 15));
      if (std::popcount(b) >= 5) pool.push_back(b);
    }
  }
  // Sorting makes the choice of marker deterministic, as the smallest padding byte is used: 0x2F
  // for "xpxvvpvv". Both peers must arrive at the same one.
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
  if (pool.empty()) return Fail(Error("custom table produced empty padding pool"));
  l->paddingPool = std::move(pool);
  l->padMarker = l->paddingPool.front();
  FinishLayout(*l);
  return std::shared_ptr<const ByteLayout>(std::move(l));
}

DecodeMap::DecodeMap() : entries_(kSlots) {}

// Linear probing from the hashed slot; a negative value marks a free slot, and setting an existing
// key overwrites its value without changing the size. Both this loop and Find rely on free slots
// to stop, and the largest table fills only half of them.
void DecodeMap::Set(uint32_t key, uint8_t value) {
  uint32_t i = Slot(key);
  while (entries_[i].value >= 0 && entries_[i].key != key) i = (i + 1) & kMask;
  if (entries_[i].value < 0) ++size_;
  entries_[i] = Entry{key, int16_t(value)};
}

TablePtr OppositeDirection(const TablePtr& t) {
  if (!t) return nullptr;
  // Aliasing pointers share the uplink's ownership: the uplink owns the pair.
  if (t->opposite) return TablePtr(t, t->opposite);
  return t;
}

namespace {
// An empty token counts as entropy, so "up_ascii_down_" parses as ASCII up and entropy down.
Result<Preference> normalizeASCIIModeToken(std::string_view token) {
  const std::string t = LowerASCII(TrimSpace(token));
  if (t == "ascii" || t == "prefer_ascii") return Preference::kASCII;
  if (t == "entropy" || t == "prefer_entropy" || t.empty()) return Preference::kEntropy;
  return Fail(Error("invalid token"));
}
const char* PreferenceName(Preference p) { return p == Preference::kASCII ? "ascii" : "entropy"; }
}  // namespace

Result<ASCIIMode> ParseASCIIMode(std::string_view mode) {
  const std::string m = LowerASCII(TrimSpace(mode));
  if (m == "ascii" || m == "prefer_ascii") return ASCIIMode{Preference::kASCII, Preference::kASCII};
  if (m == "entropy" || m == "prefer_entropy" || m.empty()) return ASCIIMode{};
  if (m.starts_with("up_")) {
    std::string_view rest = std::string_view(m).substr(3);
    // The offset of 6 used below is the length of "_down_". If either side is not a known token,
    // control falls through to the common error, which quotes the mode as given.
    const size_t at = rest.find("_down_");
    if (at != std::string_view::npos) {
      auto up = normalizeASCIIModeToken(rest.substr(0, at));
      auto down = normalizeASCIIModeToken(rest.substr(at + 6));
      if (up && down) return ASCIIMode{*up, *down};
    }
  }
  return Failf("invalid ascii mode: {}", mode);
}

// Reduces equivalent spellings to one string, because the fingerprint hashes it:
// "up_ascii_down_ascii" and "ascii" both become "prefer_ascii".
Result<std::string> NormalizeASCIIMode(std::string_view mode) {
  auto m = ParseASCIIMode(mode);
  if (!m) return Fail(std::move(m.error()));
  if (m->uplink == m->downlink) return std::string(m->uplink == Preference::kASCII ? "prefer_ascii" : "prefer_entropy");
  return std::string("up_") + PreferenceName(m->uplink) + "_down_" + PreferenceName(m->downlink);
}

// Handles a single direction, so the "up_..._down_..." forms are rejected here. A custom pattern
// replaces only the entropy layout; with ASCII it is ignored, even if malformed.
Result<std::shared_ptr<const ByteLayout>> resolveLayout(std::string_view mode, std::string_view customPattern) {
  const std::string m = LowerASCII(mode);
  if (m == "ascii" || m == "prefer_ascii") return newASCIILayout();
  if (m == "entropy" || m == "prefer_entropy" || m.empty()) {
    if (!TrimSpace(customPattern).empty()) return newCustomLayout(customPattern);
    return newEntropyLayout();
  }
  return Failf("invalid ascii mode: {}", mode);
}

Result<std::shared_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view mode,
                                                       std::string_view customPattern) {
  auto layout = resolveLayout(mode, customPattern);
  if (!layout) return Fail(std::move(layout.error()));
  auto t = std::make_shared<Table>();
  t->layout = *layout;
  t->PaddingPool = (*layout)->paddingPool;
  t->IsASCII = (*layout)->name == "ascii";

  const auto& grids = GenerateAllGrids();
  const auto digest = Sha256(key);
  uint64_t s = 0;
  // The seed is the first eight digest bytes, big-endian. Byte order is part of what peers must
  // agree on, since another seed gives another assignment of grids.
  for (int i = 0; i < 8; ++i) s = (s << 8) | digest[i];
  // Shuffles a copy, because the grid list is shared by every table built in the process.
  std::vector<Grid> shuffled = grids;
  ShuffleRand rng{int64_t(s)};
  rng.Shuffle(int(shuffled.size()), [&](int i, int j) { std::swap(shuffled[i], shuffled[j]); });

  const auto& combos = CellCombinations();
  const auto& counts = MatchCounts();
  const ByteLayout& l = **layout;
  // Only the first 256 of the 288 shuffled grids stand for a byte; the other 32 go unused.
  for (int b = 0; b < 256; ++b) {
    const Grid& g = shuffled[b];
    for (size_t k = 0; k < combos.size(); ++k) {
      // A count of 1 means this grid alone has these digits in these cells, so the four clues
      // identify the byte.
      if (counts[k][TupleIndex(g, combos[k])] != 1) continue;
      ClueSet set;
      for (int j = 0; j < 4; ++j) set[j] = l.hintByte(g[combos[k][j]] - 1, combos[k][j]);
      t->EncodeTable[b].push_back(set);
      // The key sorts the clue bytes, so they may arrive in any order; nothing is lost, as each
      // byte encodes its own cell. Different byte values cannot share a key, because the same four
      // clues would then fit two grids.
      t->decodeMap.Set(DecodeKey(set[0], set[1], set[2], set[3]), uint8_t(b));
    }
  }
  return t;
}

// Zero bytes separate the fields so that text cannot slide between them: key "ab" with mode "c"
// hashes differently from "a" with "bc". The result is the first four digest bytes, big-endian.
uint32_t tableHintFingerprint(std::string_view key, std::string_view canonicalMode, std::string_view upPattern,
                              std::string_view downPattern) {
  std::string in;
  in.append(kTableHintLabel).push_back('\0');
  in.append(key).push_back('\0');
  in.append(canonicalMode).push_back('\0');
  in.append(LowerASCII(TrimSpace(upPattern))).push_back('\0');
  in.append(LowerASCII(TrimSpace(downPattern)));
  const auto d = Sha256(in);
  return (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
}

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view customPattern) {
  auto m = ParseASCIIMode(mode);
  if (!m) return Fail(std::move(m.error()));
  // Needs no check of its own, since the same mode has just parsed successfully.
  auto canonical = NormalizeASCIIMode(mode);
  // A direction in ASCII mode gets an empty pattern, so a pattern that has no effect does not
  // change the fingerprint either.
  const std::string_view up = m->uplink == Preference::kEntropy ? customPattern : std::string_view{};
  const std::string_view down = m->downlink == Preference::kEntropy ? customPattern : std::string_view{};
  const uint32_t hint = tableHintFingerprint(key, *canonical, up, down);
  auto modeOf = [](Preference p) { return p == Preference::kASCII ? "prefer_ascii" : "prefer_entropy"; };
  auto uplink = newSingleDirectionTable(key, modeOf(m->uplink), up);
  if (!uplink) return Fail(std::move(uplink.error()));
  (*uplink)->hint = hint;
  // Both tables use the same key and therefore the same grid for each byte; only their wire
  // layouts differ. The back link is a raw pointer because two owning pointers would form a cycle
  // that is never freed. With equal preferences no second table is built and opposite stays null.
  if (m->uplink != m->downlink) {
    auto downlink = newSingleDirectionTable(key, modeOf(m->downlink), down);
    if (!downlink) return Fail(std::move(downlink.error()));
    (*downlink)->hint = hint;
    (*downlink)->opposite = uplink->get();
    (*uplink)->ownedOpposite = *downlink;
    (*uplink)->opposite = downlink->get();
  }
  return TablePtr(std::move(*uplink));
}

}  // namespace zelk::sudoku
