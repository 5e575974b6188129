/*
 * Encodes random shards, hides some and checks that the rebuilt data equals the original, then
 * covers too few shards, refused counts and the single-shard case. Encoding and hiding both work
 * through spans over one set of buffers, so the originals stay at hand for comparison.
 */
#include "kernel/transport/kcp/reed_solomon.h"

#include <gtest/gtest.h>

#include <random>

namespace zelk::kcp {
namespace {

struct Erasure {
  int data, parity;
  std::vector<int> lost;
};

class ReedSolomonErasure : public ::testing::TestWithParam<Erasure> {};

// Any `parity` lost shards, data or parity, are rebuilt from the rest.
TEST_P(ReedSolomonErasure, RebuildsLostDataShards) {
  const auto& e = GetParam();
  auto rs = ReedSolomon::New(e.data, e.parity);
  ASSERT_TRUE(rs);
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const size_t len = 97;
  std::vector<std::vector<std::byte>> shards(size_t(e.data + e.parity), std::vector<std::byte>(len));
  for (int i = 0; i < e.data; ++i)
    for (auto& b : shards[size_t(i)]) b = std::byte(rng());
  std::vector<std::span<const std::byte>> data(shards.begin(), shards.begin() + e.data);
  // These spans point into shards, so Encode writes the parity straight into its last buffers.
  std::vector<std::span<std::byte>> parity(shards.begin() + e.data, shards.end());
  rs->Encode(data, parity);

  std::vector<std::span<const std::byte>> present(shards.begin(), shards.end());
  // Only the view is emptied, which marks the shard as missing; its bytes stay in shards for the
  // check below.
  for (int i : e.lost) present[size_t(i)] = {};
  std::vector<std::vector<std::byte>> out;
  auto rebuilt = rs->ReconstructData(present, out);
  // Lost parity is not rebuilt: losing 9, 10 and 12 of 10 + 3 shards should return just 9.
  std::vector<int> want;
  for (int i : e.lost)
    if (i < e.data) want.push_back(i);
  std::sort(want.begin(), want.end());
  ASSERT_EQ(rebuilt, want);
  for (size_t k = 0; k < rebuilt.size(); ++k) EXPECT_EQ(out[k], shards[size_t(rebuilt[k])]) << "shard " << rebuilt[k];
}

// The patterns include losses of data only, of data and parity together, and as many data shards
// as there is parity, such as ten of twenty with ten parity shards.
INSTANTIATE_TEST_SUITE_P(Patterns, ReedSolomonErasure,
                         ::testing::Values(Erasure{10, 3, {0}}, Erasure{10, 3, {0, 5, 9}}, Erasure{10, 3, {9, 10, 12}},
                                           Erasure{10, 3, {1, 2, 11}}, Erasure{4, 2, {0, 3}}, Erasure{1, 1, {0}},
                                           Erasure{20, 10, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}}));

TEST(ReedSolomon, TooFewShardsRebuildNothing) {
  auto rs = ReedSolomon::New(3, 1);
  ASSERT_TRUE(rs);
  std::vector<std::byte> a(8, std::byte{1});
  // Shards 0 and 3 are present, two where three are needed.
  std::vector<std::span<const std::byte>> present = {a, {}, {}, a};
  std::vector<std::vector<std::byte>> out;
  EXPECT_TRUE(rs->ReconstructData(present, out).empty());
}

TEST(ReedSolomon, RefusesBadCounts) {
  EXPECT_FALSE(ReedSolomon::New(0, 3));
  EXPECT_FALSE(ReedSolomon::New(3, 0));
  // 257 shards in all, one over the limit; the next line sits exactly on it.
  EXPECT_FALSE(ReedSolomon::New(200, 57));
  EXPECT_TRUE(ReedSolomon::New(200, 56));
}

// The parity of one data shard with value 1 at index 0 is the first column of the parity
// rows; with a single data shard every parity shard is a copy of it.
TEST(ReedSolomon, SingleDataShardIsCopied) {
  auto rs = ReedSolomon::New(1, 2);
  ASSERT_TRUE(rs);
  std::vector<std::byte> d = {std::byte{0x12}, std::byte{0xfe}};
  std::vector<std::byte> p1(2), p2(2);
  std::vector<std::span<const std::byte>> data = {d};
  std::vector<std::span<std::byte>> parity = {p1, p2};
  rs->Encode(data, parity);
  EXPECT_EQ(p1, d);
  EXPECT_EQ(p2, d);
}

}  // namespace
}  // namespace zelk::kcp
