// Fixed values against values computed without this package: the shuffle's first draws as
// the generator publishes them, and the tables, fingerprints and a wire of the key
// "fixture key" as testdata/table_fixture.go computes them (the Go distribution's math/rand
// for the shuffle, the grid and layout rules written out by hand).
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/sudoku/obfs/sudoku/codec.h"
#include "kernel/transport/sudoku/obfs/sudoku/table.h"

namespace zelk::sudoku {
namespace {

std::string FixtureHex(std::span<const uint8_t> b) {
  std::string s;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

std::string FixtureUnhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

// SHA-256 over every clue set of every byte value, in table order.
std::string TableDigest(const Table& t) {
  std::vector<uint8_t> all;
  for (const auto& sets : t.EncodeTable) {
    for (const ClueSet& s : sets) all.insert(all.end(), s.begin(), s.end());
  }
  uint8_t d[32];
  SHA256(all.data(), all.size(), d);
  return FixtureHex(d);
}

TEST(SudokuFixtures, ShuffleGeneratorSeededWithOne) {
  ShuffleRand r(1);
  EXPECT_EQ(r.Int63(), 5577006791947779410LL);
  EXPECT_EQ(r.Int63(), 8674665223082153551LL);
}

TEST(SudokuFixtures, TablesOfAFixedKey) {
  struct Case {
    const char* mode;
    const char* digest;
    // byte value, its number of clue sets, its first and last set
    struct Byte {
      int b;
      size_t sets;
      const char* first;
      const char* last;
    } bytes[3];
  } cases[] = {
      {"prefer_entropy",
       "d3c7d67d4aa878ac712fe899f83d961fbecd4dd7c6b2784dd91322b704e18a9b",
       {{0x00, 128, "6042042a", "27096d4f"}, {'S', 12, "00622d4f", "6507482a"}, {0xFF, 12, "20634d0e", "6526084b"}}},
      {"prefer_ascii",
       "7fbc158c86f93b570db139cee2857f85c7ce2376986064950f3dacca2e414166",
       {{0x00, 128, "7062445a", nullptr}, {'S', 12, "40725d6f", nullptr}, {0xFF, 12, "50736d4e", nullptr}}},
  };
  for (const auto& c : cases) {
    auto t = NewTableWithCustom("fixture key", c.mode, "");
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(TableDigest(**t), c.digest) << c.mode;
    for (const auto& b : c.bytes) {
      const auto& sets = (*t)->EncodeTable[b.b];
      ASSERT_EQ(sets.size(), b.sets) << c.mode << " byte " << b.b;
      EXPECT_EQ(FixtureHex(sets.front()), b.first) << c.mode << " byte " << b.b;
      if (b.last) EXPECT_EQ(FixtureHex(sets.back()), b.last) << c.mode << " byte " << b.b;
    }
  }
  EXPECT_EQ(Hint(*NewTableWithCustom("fixture key", "prefer_entropy", "")), 0x978e6da1u);
  EXPECT_EQ(Hint(*NewTableWithCustom("fixture key", "up_ascii_down_entropy", "xpxvvpvv")), 0xfe5a5c68u);
}

// "Sudoku" as the fixture program lays it out: some clue set of each byte, its clues in
// reverse order, padding 0x80 between the groups.
TEST(SudokuFixtures, AFixedWireDecodes) {
  auto t = *NewTableWithCustom("fixture key", "prefer_entropy", "");
  const std::string wire = FixtureUnhex("4f2d6200802b684200800a490320804a274400800b264560804f680700");
  const std::string got = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto src = std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{wire});
    co_return co_await net::testconn::ReadAll(*NewConn(src, t, 0, 0, false), 64);
  });
  EXPECT_EQ(got, "Sudoku");
}

}  // namespace
}  // namespace zelk::sudoku
