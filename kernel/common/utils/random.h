// Uniform random numbers. RandomBytes and RandomBelow come from the system's cryptographic
// generator, for the values a peer or an observer must not predict: padding lengths, jitter,
// shuffles of handshake fields. FastRandom and FastRandomBelow are the shared
// non-cryptographic generator, for lengths, positions and choices that need no secrecy.
// TakeIdBytes gives the ids a peer or an off-path observer must not guess (connection ids,
// DNS transaction ids) from the kernel's generator, a block at a time for each thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

// Fills out from the calling thread's block of getrandom(2) bytes; a forked child never
// repeats its parent's bytes.
void TakeIdBytes(std::span<uint8_t> out);

}  // namespace zelk::utils
