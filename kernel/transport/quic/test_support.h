// Helpers of the QUIC tests: deterministic payloads, their digests, reading a stream whole.
#pragma once

#include <openssl/sha.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kernel/transport/quic/connection.h"

namespace zelk::quic::testing {

inline std::vector<uint8_t> TestBytes(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return data;
}

inline std::string Sha256Hex(const std::vector<uint8_t>& data) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), md);
  std::string s;
  for (auto c : md) s += fmt::format("{:02x}", c);
  return s;
}

// Everything until the peer's FIN.
inline netio::Task<Result<std::vector<uint8_t>>> ReadAll(Stream& s) {
  std::vector<uint8_t> out;
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      if (n.error().Is(ErrorKind::kEof)) co_return out;
      co_return Fail(n.error());
    }
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    out.insert(out.end(), p, p + *n);
  }
}

}  // namespace zelk::quic::testing
