// Padding of the first frame of a version 4 stream. When the sealed payload's bits are not
// already lopsided, the padding's one bits are counted out so that payload and padding
// together come to a ones-to-zeros ratio drawn from [0.4, 0.5) or [1.6, 1.7); otherwise the
// padding is plain random bytes. Every draw comes from the cryptographic source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/common/errors/error.h"

namespace zelk::snell {

// Uniform in [0, max); max must be positive.
Result<uint32_t> CryptoRandomInt(uint32_t max);
// Uniform in [0, 1) with 53 bits.
Result<double> RandomUnitFloat64();

// Fills out (the padding, P bytes) for the sealed payload.
Result<void> MakeV4Padding(std::span<const std::byte> sealed, std::span<std::byte> out);
Result<void> MakeV4RandomPadding(std::span<std::byte> out);
// Exactly `ones` one bits spread at random over out; "snell v4 invalid padding bit count"
// when they do not fit.
Result<void> MakeV4BitCountPadding(std::span<std::byte> out, int64_t ones);

}  // namespace zelk::snell
