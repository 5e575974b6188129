/*
 * Does erasure coding with table-driven GF(2^8) arithmetic, where addition is XOR. New builds the
 * encoding matrix, Encode multiplies its parity rows by the data shards, and ReconstructData
 * inverts the rows of the shards that arrived to get the missing data back. Both coding directions
 * go through MulAdd, which adds one scaled shard to another.
 */
#include "kernel/transport/kcp/reed_solomon.h"

#include <array>

namespace zelk::kcp {
namespace {

struct Tables {
  std::array<uint8_t, 256> log{};
  std::array<uint8_t, 512> exp{};
  std::array<std::array<uint8_t, 256>, 256> mul{};
  Tables() {
    unsigned x = 1;
    // Walks the powers of 2, reducing by the polynomial on overflow: exp[7] is 0x80, and exp[8] is
    // 0x100 ^ 0x11d = 0x1d.
    for (int i = 0; i < 255; ++i) {
      exp[size_t(i)] = uint8_t(x);
      log[x] = uint8_t(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    // The sum of two logs reaches 254 + 254 = 508, so a second copy of the cycle saves a modulo in
    // each product.
    for (int i = 255; i < 512; ++i) exp[size_t(i)] = exp[size_t(i - 255)];
    // Starts at 1 because zero has no logarithm; row and column 0 keep their initial zeros, the
    // right product.
    for (int a = 1; a < 256; ++a)
      for (int b = 1; b < 256; ++b) mul[size_t(a)][size_t(b)] = exp[size_t(log[size_t(a)] + log[size_t(b)])];
  }
};

const Tables& T() {
  static const Tables t;
  return t;
}

uint8_t Mul(uint8_t a, uint8_t b) { return T().mul[a][b]; }

uint8_t Exp(uint8_t a, int n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  return T().exp[size_t((T().log[a] * n) % 255)];
}

// Needs a != 0; Invert passes it only pivots found to be nonzero.
uint8_t Inv(uint8_t a) { return T().exp[size_t(255 - T().log[a])]; }

using Matrix = std::vector<std::vector<uint8_t>>;

// Gauss-Jordan inversion; false when singular.
bool Invert(Matrix& m) {
  size_t n = m.size();
  Matrix inv(n, std::vector<uint8_t>(n, 0));
  for (size_t i = 0; i < n; ++i) inv[i][i] = 1;
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    while (pivot < n && m[pivot][c] == 0) ++pivot;
    if (pivot == n) return false;
    std::swap(m[c], m[pivot]);
    std::swap(inv[c], inv[pivot]);
    uint8_t scale = Inv(m[c][c]);
    for (size_t k = 0; k < n; ++k) {
      m[c][k] = Mul(m[c][k], scale);
      inv[c][k] = Mul(inv[c][k], scale);
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == c || m[r][c] == 0) continue;
      // Copied because the loop below overwrites m[r][c] when k reaches c.
      uint8_t f = m[r][c];
      for (size_t k = 0; k < n; ++k) {
        m[r][k] ^= Mul(f, m[c][k]);
        inv[r][k] ^= Mul(f, inv[c][k]);
      }
    }
  }
  m = std::move(inv);
  return true;
}

// dst ^= coef * src.
void MulAdd(uint8_t coef, std::span<const std::byte> src, std::span<std::byte> dst) {
  if (coef == 0) return;
  const auto& row = T().mul[coef];
  for (size_t i = 0; i < dst.size(); ++i) dst[i] ^= std::byte(row[uint8_t(src[i])]);
}

}  // namespace

std::optional<ReedSolomon> ReedSolomon::New(int data, int parity) {
  // Row numbers are used as field elements, and there are only 256; a 257th row would repeat row
  // 0.
  if (data <= 0 || parity <= 0 || data + parity > 256) return std::nullopt;
  int total = data + parity;
  auto vm = Matrix(size_t(total), std::vector<uint8_t>(size_t(data)));
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) vm[size_t(r)][size_t(c)] = Exp(uint8_t(r), c);
  Matrix top(vm.begin(), vm.begin() + data);
  if (!Invert(top)) return std::nullopt;
  std::vector<uint8_t> out(size_t(total * data));
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) {
      uint8_t v = 0;
      // For the first `data` rows this is a matrix times its own inverse, the identity, hence the
      // unchanged data shards.
      for (int k = 0; k < data; ++k) v ^= Mul(vm[size_t(r)][size_t(k)], top[size_t(k)][size_t(c)]);
      out[size_t(r * data + c)] = v;
    }
  return ReedSolomon(data, parity, std::move(out));
}

void ReedSolomon::Encode(std::span<const std::span<const std::byte>> data,
                         std::span<const std::span<std::byte>> parity) const {
  for (int p = 0; p < parity_; ++p) {
    auto dst = parity[size_t(p)];
    std::fill(dst.begin(), dst.end(), std::byte{0});
    for (int d = 0; d < data_; ++d) MulAdd(At(data_ + p, d), data[size_t(d)], dst);
  }
}

std::vector<int> ReedSolomon::ReconstructData(std::span<const std::span<const std::byte>> shards,
                                              std::vector<std::vector<std::byte>>& out) const {
  out.clear();
  std::vector<int> present;
  size_t len = 0;
  // Takes the first `data` shards present, so parity is used only to stand in for missing data.
  // With 3 + 2 shards and shard 1 lost, it picks 0, 2 and 3.
  for (int i = 0; i < data_ + parity_ && int(present.size()) < data_; ++i) {
    if (shards[size_t(i)].empty()) continue;
    if (len == 0) len = shards[size_t(i)].size();
    if (shards[size_t(i)].size() != len) return {};
    present.push_back(i);
  }
  if (int(present.size()) < data_) return {};
  auto sub = Matrix(size_t(data_), std::vector<uint8_t>(size_t(data_)));
  for (int r = 0; r < data_; ++r)
    for (int c = 0; c < data_; ++c) sub[size_t(r)][size_t(c)] = At(present[size_t(r)], c);
  if (!Invert(sub)) return {};
  std::vector<int> rebuilt;
  for (int d = 0; d < data_; ++d) {
    if (!shards[size_t(d)].empty()) continue;
    std::vector<std::byte> shard(len, std::byte{0});
    // Row d of the inverse holds the weights that turn the chosen shards back into data shard d.
    for (int k = 0; k < data_; ++k) MulAdd(sub[size_t(d)][size_t(k)], shards[size_t(present[size_t(k)])], shard);
    out.push_back(std::move(shard));
    rebuilt.push_back(d);
  }
  return rebuilt;
}

}  // namespace zelk::kcp
