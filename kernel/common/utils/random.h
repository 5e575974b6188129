// Uniform random numbers from the system's cryptographic generator, for the values a peer or an
// observer must not predict: padding lengths, jitter, shuffles of handshake fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::utils {

// Fills p with n random bytes; aborts only when the system has no entropy source at all.
void RandomBytes(void* p, size_t n);

// A uniform value in [0, n); 0 when n is 0.
uint32_t RandomBelow(uint32_t n);

}  // namespace zelk::utils
