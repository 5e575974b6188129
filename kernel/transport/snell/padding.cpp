/*
 * Generates padding for a version 4 frame from OpenSSL's random source. MakeV4Padding measures the
 * sealed bytes, then either falls back to plain random bytes or works out how many one bits the
 * padding needs and hands that count to MakeV4BitCountPadding, which shuffles them into place. A
 * failure of the random source is returned to the caller as an error.
 */
#include "kernel/transport/snell/padding.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include <openssl/rand.h>

namespace zelk::snell {
namespace {

Error ErrRandom() { return Error("crypto/rand: random source failed"); }

Result<void> RandomBytes(std::span<std::byte> out) {
  if (out.empty()) return {};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(out.size())) != 1) return Fail(ErrRandom());
  return {};
}

// Uniform integers from the cryptographic source, drawn N at a time: a shuffle takes
// thousands of them, and one source call per draw would dominate the first frame's cost.
template <size_t N>
class RandomInts {
 public:
  Result<uint32_t> Uniform(uint32_t max) {
    if (max == 0) return Fail(Error("snell: random bound must be positive"));
    // Rejection sampling keeps the draw uniform: values from the incomplete last block of max
    // values are drawn again.
    uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % max);
    for (;;) {
      if (next_ == batch_.size()) {
        if (auto r = RandomBytes(std::as_writable_bytes(std::span(batch_))); !r) return Fail(r.error());
        next_ = 0;
      }
      uint32_t v = batch_[next_++];
      // For max 10 the limit is 4294967290, so the six values from there up are drawn again and
      // each remainder is equally likely.
      if (v < limit) return v % max;
    }
  }

 private:
  std::array<uint32_t, N> batch_{};
  // Starting at the end makes the first Uniform call fill the batch, so the initial zeros are
  // never handed out.
  size_t next_ = batch_.size();
};

}  // namespace

Result<uint32_t> CryptoRandomInt(uint32_t max) { return RandomInts<1>().Uniform(max); }

Result<double> RandomUnitFloat64() {
  uint64_t v = 0;
  if (auto r = RandomBytes(std::as_writable_bytes(std::span(&v, 1))); !r) return Fail(r.error());
  // Dropping 11 bits leaves 53, which a double holds exactly, so the largest result is (2^53 - 1)
  // / 2^53 and rounding cannot produce 1.
  return double(v >> 11) / double(uint64_t(1) << 53);
}

Result<void> MakeV4RandomPadding(std::span<std::byte> out) { return RandomBytes(out); }

Result<void> MakeV4BitCountPadding(std::span<std::byte> out, int64_t ones) {
  int64_t bits = int64_t(out.size()) * 8;
  if (ones < 0 || ones > bits) return Fail(Error("snell v4 invalid padding bit count"));
  std::vector<uint8_t> list(size_t(bits), 0);
  std::fill(list.begin(), list.begin() + ones, uint8_t{1});
  RandomInts<1024> random;
  // A Fisher-Yates shuffle from the top: position i swaps with a partner in [0, i]. Letting it
  // stay where it is keeps every arrangement equally likely.
  for (int64_t i = bits - 1; i >= 1; --i) {
    auto j = random.Uniform(uint32_t(i + 1));
    if (!j) return Fail(j.error());
    std::swap(list[size_t(i)], list[*j]);
  }
  std::memset(out.data(), 0, out.size());
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i]) out[i / 8] |= std::byte(1u << (i % 8));
  return {};
}

Result<void> MakeV4Padding(std::span<const std::byte> sealed, std::span<std::byte> out) {
  if (out.empty()) return {};
  size_t n = sealed.size();
  int64_t ones = 0;
  for (size_t i = 0; i < n / 4 * 4; ++i) ones += std::popcount(uint8_t(sealed[i]));
  int64_t zeros = int64_t(8 * n) - ones;
  // An empty payload also ends here, with zeros at 0, which keeps the division below from dividing
  // by zero.
  if (zeros <= 0) return MakeV4RandomPadding(out);
  double ratio = double(ones) / double(zeros);
  if (ratio <= 0.5 || ratio >= 1.6) return MakeV4RandomPadding(out);
  // The padding pulls against the majority: more ones in the payload means a low target, more
  // zeros or a tie a high one.
  double target = ones > zeros ? 0.4 : 1.6;
  auto f = RandomUnitFloat64();
  if (!f) return Fail(f.error());
  target += *f / 10;
  // With 100 sealed bytes holding 400 ones, 100 bytes of padding and a target of 1.6, this is 1600
  // * 1.6 / 2.6 - 400, so 584 ones among 800 bits. With 10 bytes of padding it would be 141 ones
  // for 80 bits, so plain random bytes are used instead.
  auto wanted = int64_t(double(8 * (n + out.size())) * target / (1 + target) - double(ones));
  if (wanted < 0 || wanted > int64_t(8 * out.size())) return MakeV4RandomPadding(out);
  return MakeV4BitCountPadding(out, wanted);
}

}  // namespace zelk::snell
