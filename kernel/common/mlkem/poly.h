// The ring Z_q[X]/(X^256 + 1) of ML-KEM with q = 3329: arithmetic, the number-theoretic
// transform, sampling and the byte encodings. Every operation on coefficients runs in time
// independent of their values (no secret-dependent branch, index or division).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zelk::mlkem::detail {

inline constexpr uint32_t kQ = 3329;
inline constexpr int kN = 256;

// Coefficients are kept fully reduced, in [0, q).
using Poly = std::array<uint16_t, kN>;

Poly Add(const Poly& a, const Poly& b);
Poly Sub(const Poly& a, const Poly& b);
// In place, standard order in, bit-reversed NTT order out, and back.
void NTT(Poly& f);
void InverseNTT(Poly& f);
// acc += a * b, both in the NTT domain.
void MultiplyAccumulateNTT(Poly& acc, const Poly& a, const Poly& b);

// Rejection sampling of a uniform NTT-domain polynomial from SHAKE128(rho || j || i).
Poly SampleNTT(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i);
// The centred binomial distribution with eta = 2 from 128 bytes.
Poly SampleCBD2(std::span<const uint8_t, 128> bytes);

// ByteEncode_d / ByteDecode_d for d in 1..12: 32 * d bytes. Decoding with d = 12 reduces
// modulo q; DecodeChecked12 instead reports whether every value was already below q.
void Encode(const Poly& f, int d, uint8_t* out);
Poly Decode(const uint8_t* in, int d);
bool DecodeChecked12(const uint8_t* in, Poly& out);

// Compress_d and Decompress_d of every coefficient.
Poly Compress(const Poly& f, int d);
Poly Decompress(const Poly& f, int d);

}  // namespace zelk::mlkem::detail
