// The SHA-3 family functions of ML-KEM over libcrypto, each over a concatenation of inputs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace zelk::mlkem::detail {

using Bytes = std::span<const uint8_t>;

void Shake128(std::initializer_list<Bytes> in, std::span<uint8_t> out);
void Shake256(std::initializer_list<Bytes> in, std::span<uint8_t> out);
// H and G of the standard.
void Sha3_256(std::initializer_list<Bytes> in, std::span<uint8_t, 32> out);
void Sha3_512(std::initializer_list<Bytes> in, std::span<uint8_t, 64> out);

}  // namespace zelk::mlkem::detail
