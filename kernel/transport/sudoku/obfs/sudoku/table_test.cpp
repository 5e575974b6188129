/*
 * Pins down the table layer from the grid list up to the finished tables, together with the byte
 * layouts and the two generators they are tested with. Peers build their tables separately from a
 * key, so the tests compare exact bytes, counts and orders. Layouts and modes are checked through
 * whole tables and also alone, where a wrong byte or message is easier to trace.
 */
#include "kernel/transport/sudoku/obfs/sudoku/table.h"
#include "kernel/transport/sudoku/obfs/sudoku/rand.h"

#include <gtest/gtest.h>

#include <set>

namespace zelk::sudoku {
namespace {

TEST(SudokuGrids, EnumeratesAll288InOrder) {
  const auto& grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288u);
  EXPECT_EQ(grids.front(), (Grid{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  // The last grid is the first with each digit d replaced by 5 - d: row 1 2 3 4 becomes 4 3 2 1,
  // and 3 4 1 2 becomes 2 1 4 3.
  EXPECT_EQ(grids.back(), (Grid{4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4}));
  EXPECT_TRUE(std::is_sorted(grids.begin(), grids.end()));
}

TEST(SudokuTables, EveryByteHas12Or128UniqueClueSets) {
  for (const char* mode : {"prefer_ascii", "prefer_entropy"}) {
    auto t = NewTableWithCustom("seed-key", mode, "");
    ASSERT_TRUE(t) << t.error().Message();
    size_t total = 0;
    for (int b = 0; b < 256; ++b) {
      const auto& sets = (*t)->EncodeTable[b];
      EXPECT_TRUE(sets.size() == 12 || sets.size() == 128) << mode << " byte " << b << ": " << sets.size();
      total += sets.size();
      for (const ClueSet& s : sets) {
        // Any of the 24 orders decodes to the byte.
        std::array<uint8_t, 4> o = s;
        // next_permutation stops after the highest order, so a start from anything but the sorted
        // one would skip the orders below it.
        std::sort(o.begin(), o.end());
        do {
          ASSERT_EQ((*t)->Decode(o[0], o[1], o[2], o[3]), b);
        } while (std::next_permutation(o.begin(), o.end()));
      }
    }
    // The map holds one entry per clue set. Had two bytes shared a set, they would share an entry
    // and the map would be smaller than the total.
    EXPECT_EQ((*t)->decodeMap.size(), total) << mode;
  }
}

TEST(SudokuTables, SameKeyGivesIdenticalTablesAndHints) {
  auto a = NewTableWithCustom("k1", "up_ascii_down_entropy", "xxppvvvv");
  auto b = NewTableWithCustom("k1", "up_ascii_down_entropy", "xxppvvvv");
  auto c = NewTableWithCustom("k2", "up_ascii_down_entropy", "xxppvvvv");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(Hint(*a), Hint(*b));
  EXPECT_NE(Hint(*a), Hint(*c));
  for (int i = 0; i < 256; ++i) EXPECT_EQ((*a)->EncodeTable[i], (*b)->EncodeTable[i]);
  bool differs = false;
  for (int i = 0; i < 256; ++i) differs |= (*a)->EncodeTable[i] != (*c)->EncodeTable[i];
  EXPECT_TRUE(differs);
}

TEST(SudokuTables, DirectionPairs) {
  auto asym = NewTableWithCustom("k", "up_ascii_down_entropy", "xxppvvvv");
  ASSERT_TRUE(asym);
  TablePtr down = OppositeDirection(*asym);
  EXPECT_TRUE((*asym)->IsASCII);
  EXPECT_EQ(down->layout->name, "custom(xxppvvvv)");
  EXPECT_EQ(Hint(down), Hint(*asym));
  // Compares pointers, not contents: buildClientObfsConn tells by pointer whether one table serves
  // both directions.
  EXPECT_EQ(OppositeDirection(down).get(), asym->get());
  auto sym = NewTableWithCustom("k", "prefer_ascii", "bogus");
  ASSERT_TRUE(sym);  // the pattern is ignored for ascii directions
  EXPECT_EQ(OppositeDirection(*sym).get(), sym->get());
  // A pattern of blanks counts as none, so the plain entropy layout is chosen instead of a length
  // error.
  auto ent = NewTableWithCustom("k", "prefer_entropy", "  ");
  ASSERT_TRUE(ent);
  EXPECT_EQ((*ent)->layout->name, "entropy");
  EXPECT_EQ(Hint(nullptr), 0u);
  EXPECT_EQ(OppositeDirection(nullptr), nullptr);
}

TEST(SudokuLayouts, AsciiEntropyAndCustomBytes) {
  auto ascii = newASCIILayout();
  // Group 3 * 16 + 15 = 63 would land on 0x40 + 63 = 0x7F, the DEL control character; newline
  // stands in for it and decodes back to 0x3F.
  EXPECT_EQ(ascii->hintByte(3, 15), 0x0A);
  EXPECT_TRUE(ascii->isHint(0x0A));
  EXPECT_EQ(ascii->decodeGroup[0x0A], 0x3F);
  EXPECT_EQ(ascii->groupByte(63), 0x0A);
  // The top bit does not matter when decoding: 0xC5 and 0x45 both carry group 5 in their low six
  // bits.
  EXPECT_TRUE(ascii->isHint(0xC5));
  EXPECT_EQ(ascii->decodeGroup[0xC5], 0x05);
  EXPECT_EQ(ascii->paddingPool.size(), 32u);
  for (int d = 0; d < 4; ++d)
    for (int c = 0; c < 16; ++c) {
      uint8_t b = ascii->hintByte(d, c);
      EXPECT_TRUE((b >= 0x40 && b <= 0x7E) || b == 0x0A);
    }
  auto ent = newEntropyLayout();
  // Each padding byte has exactly one of bits 7 and 4 set, while a hint has both clear, so the two
  // can't be confused.
  EXPECT_EQ(ent->paddingPool, (std::vector<uint8_t>{0x80, 0x10, 0x81, 0x11, 0x82, 0x12, 0x83, 0x13, 0x84, 0x14, 0x85,
                                                    0x15, 0x86, 0x16, 0x87, 0x17}));
  EXPECT_EQ(ent->padMarker, 0x80);
  // The position goes to bits 6 and 5 and the value to the low four: 2 * 32 + 5 = 0x45. As one
  // group this is 2 * 16 + 5 = 0x25, used on the next line.
  EXPECT_EQ(ent->hintByte(2, 5), 0x45);
  EXPECT_EQ(ent->groupByte(0x25), 0x45);
  for (const auto& l : {ascii, ent}) {
    for (uint8_t p : l->paddingPool) EXPECT_FALSE(l->isHint(p)) << l->name;
    for (int g = 0; g < 64; ++g) EXPECT_EQ(l->decodeGroup[l->groupByte(g)], g) << l->name;
  }
  auto custom = newCustomLayout(" xx pp vvvv ");
  ASSERT_TRUE(custom);
  EXPECT_EQ((*custom)->name, "custom(xxppvvvv)");
  EXPECT_EQ((*custom)->paddingPool.size(), 44u);
  EXPECT_EQ((*custom)->padMarker, (*custom)->paddingPool.front());
  EXPECT_EQ((*custom)->hintByte(2, 5), 0xE5);  // x x p=1 p=0 v=0101
  for (uint8_t p : (*custom)->paddingPool) EXPECT_FALSE((*custom)->isHint(p));
  // The value and position bits are scattered here, so the round trip holds only if they are
  // gathered from the places the pattern names.
  auto vx = newCustomLayout("vxvpvxpv");
  ASSERT_TRUE(vx);
  for (int g = 0; g < 64; ++g) EXPECT_EQ((*vx)->decodeGroup[(*vx)->groupByte(g)], g);
}

TEST(SudokuLayouts, CustomPatternErrors) {
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"xxppvvv", "custom table must have 8 symbols, got 7"},
      {"xxxpvvvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
      {"xxppvvvw", "invalid char 'w' in custom table"},
  };
  // The order of the checks shows in the messages: the first pattern also has too few v and the
  // last one does too, yet the length and the bad character are reported ahead of the counts.
  for (const auto& c : cases) {
    auto r = newCustomLayout(c.pattern);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(SudokuModes, ParseAndNormalise) {
  struct Case {
    const char* in;
    const char* normal;  // nullptr: refused
  } cases[] = {
      {"UP_ASCII_DOWN_ENTROPY", "up_ascii_down_entropy"},
      {" ascii ", "prefer_ascii"},
      {"", "prefer_entropy"},
      {"up__down_", "prefer_entropy"},
      {"up_entropy_down_prefer_ascii", "up_entropy_down_ascii"},
      {"up_ascii", nullptr},
      {"up_ascii_down_bogus", nullptr},
      {"binary", nullptr},
  };
  for (const auto& c : cases) {
    auto r = NormalizeASCIIMode(c.in);
    if (c.normal == nullptr) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), std::string("invalid ascii mode: ") + c.in);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.normal);
    }
  }
  // NormalizeASCIIMode accepts " ascii " above, but this function expects a mode already
  // normalised. The leading blank stays in the message, hence its two spaces.
  auto bad = resolveLayout(" ascii", "");  // not trimmed here
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid ascii mode:  ascii");
}

TEST(SudokuShuffle, DrawsAreBoundedAndShufflesArePermutations) {
  ShuffleRand r(1);
  // For 7 the generator redraws when the low half is under 2^32 mod 7 = 4; for 1, 2 and 2^30 that
  // remainder is 0 and nothing is redrawn.
  for (uint32_t n : {1u, 2u, 7u, 288u, 1u << 30}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(r.Bounded(n), n);
  }
  std::vector<int> v(288);
  for (int i = 0; i < 288; ++i) v[i] = i;
  // Shuffle only hands out index pairs and the callback does the swapping, so all 288 values must
  // still be there afterwards.
  ShuffleRand(-5).Shuffle(288, [&](int i, int j) { std::swap(v[i], v[j]); });
  std::set<int> seen(v.begin(), v.end());
  EXPECT_EQ(seen.size(), 288u);
  // Negative and zero seeds take the documented replacements: distinct, reproducible streams.
  EXPECT_EQ(ShuffleRand(0).Int63(), ShuffleRand(89482311).Int63());
  // The remainder of -1 is -1, and adding the modulus 2147483647 gives 2147483646.
  EXPECT_EQ(ShuffleRand(-1).Int63(), ShuffleRand(2147483646).Int63());
  const auto& cooked = ShuffleRand::Cooked();
  // Checking both ends of the 607 words catches a table that is shifted or cut short.
  EXPECT_EQ(cooked[0], -4181792142133755926LL);
  EXPECT_EQ(cooked[606], 4152330101494654406LL);
}

TEST(SudokuRandTest, IntnBelowTwoTakesNoStep) {
  SudokuRand r(42);
  uint64_t before = r.State();
  // Leaving the state alone means that a choice with a single outcome does not shift the draws
  // that follow.
  EXPECT_EQ(r.Intn(1), 0);
  EXPECT_EQ(r.Intn(0), 0);
  EXPECT_EQ(r.State(), before);
  // Uint32 hands out both halves of one step.
  SudokuRand a(7), b(7);
  // Both generators start from the same seed, so one 64-bit step of a must equal two 32-bit draws
  // of b, high half first.
  uint64_t full = a.Uint64();
  EXPECT_EQ(b.Uint32(), uint32_t(full >> 32));
  EXPECT_EQ(b.Uint32(), uint32_t(full));
  EXPECT_NE(SudokuRand(0).State(), 0u);
}

}  // namespace
}  // namespace zelk::sudoku
