// Uniform random numbers. RandomBytes and RandomBelow come from the system's cryptographic
// generator, for the values a peer or an observer must not predict: padding lengths, jitter,
// shuffles of handshake fields. FastRandom and FastRandomBelow are the shared
// non-cryptographic generator, for lengths, positions and choices that need no secrecy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::utils {

// Fills p with n random bytes; aborts only when the system has no entropy source at all.
void RandomBytes(void* p, size_t n);

// A uniform value in [0, n); 0 when n is 0.
uint32_t RandomBelow(uint32_t n);

// 64 uniform bits from a generator of the calling thread, seeded once from RandomBytes.
uint64_t FastRandom();

// A uniform value in [0, n) from FastRandom; 0 when n is 0.
uint64_t FastRandomBelow(uint64_t n);

// A uniform value in [0, 1) from FastRandom's upper 53 bits.
double FastRandomUnit();

}  // namespace zelk::utils
