/*
 * Compares the hasher with recorded results and with itself. Cases parses the fixture file into
 * key-value maps, Input rebuilds each message from its length, and Hex turns the output into the
 * file's notation. A second test feeds one message in small pieces and expects the digest of a
 * single update.
 */
#include "kernel/common/blake3/blake3.h"
#include "kernel/common/testing/tree_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace zelk::blake3 {
namespace {

std::string Hex(std::span<const std::byte> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto v : b) {
    s += kHex[uint8_t(v) >> 4];
    s += kHex[uint8_t(v) & 15];
  }
  return s;
}

std::vector<std::byte> Input(size_t n) {
  std::vector<std::byte> b(n);
  // 251 shares no factor with 64 or 1024, so neighbouring blocks and chunks differ and a mix-up in
  // their order shows.
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(i % 251);
  return b;
}

std::vector<std::map<std::string, std::string>> Cases() {
  std::ifstream in(::zelk::testing::SourcePath("kernel/common/blake3/testdata/blake3.txt"));
  std::vector<std::map<std::string, std::string>> cases(1);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      // A blank line ends a case; further blank lines add no empty ones.
      if (!cases.back().empty()) cases.emplace_back();
      continue;
    }
    if (line[0] == '#') continue;
    // Splits at the first separator, so "len = 64" gives the key "len" and the value "64".
    auto eq = line.find(" = ");
    cases.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (cases.back().empty()) cases.pop_back();
  return cases;
}

// Fixtures made once by an independent implementation (scripts/fixtures/blake3_fixtures.mjs).
TEST(Blake3, MatchesFixtures) {
  auto cases = Cases();
  // A fixture file that cannot be opened yields no cases, and the loop below would then pass
  // without testing anything.
  ASSERT_EQ(cases.size(), 66u);
  for (auto& c : cases) {
    auto input = Input(std::stoul(c["len"]));
    // Two hex digits stand for one byte.
    size_t out_len = c["out"].size() / 2;
    auto got = c["mode"] == "hash" ? Hash(input, out_len) : DeriveKey(c["context"], input, out_len);
    EXPECT_EQ(Hex(got), c["out"]) << c["mode"] << " " << c["len"] << " " << c["context"] << " " << out_len;
  }
}

TEST(Blake3, UpdatesInPiecesMatchOneUpdate) {
  auto input = Input(5000);
  Hasher h;
  // Pieces of 77 bytes straddle block and chunk borders at changing offsets; the last one has 72
  // bytes.
  for (size_t off = 0; off < input.size(); off += 77)
    h.Update(std::span(input).subspan(off, std::min<size_t>(77, input.size() - off)));
  std::array<std::byte, 32> out;
  h.Finalize(out);
  EXPECT_EQ(Hex(out), Hex(Hash(input)));
}

}  // namespace
}  // namespace zelk::blake3
