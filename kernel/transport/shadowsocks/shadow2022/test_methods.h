// Test support: the six 2022 methods as a table, and a method with a fixed clock.
#pragma once

#include <string>
#include <vector>

#include "kernel/transport/shadowsocks/shadow2022/method.h"

namespace zelk::shadow2022::cases {

struct MethodCase {
  const char* name;
  Family family;
  size_t key_size;
};

inline const MethodCase kMethods[] = {
    {"aes_128_gcm", Family::kAesGcm, 16},
    {"aes_256_gcm", Family::kAesGcm, 32},
    {"aes_128_ccm", Family::kAesCcm, 16},
    {"aes_256_ccm", Family::kAesCcm, 32},
    {"chacha20_poly1305", Family::kChacha20Poly1305, 32},
    {"chacha8_poly1305", Family::kChacha8Poly1305, 32},
};

inline constexpr int64_t kTestNow = 1'800'000'000;

// A method whose key is key_size bytes of `fill` and whose clock stands at `now`.
inline MethodPtr FixedMethod(const MethodCase& c, int64_t now = kTestNow, std::byte fill = std::byte{9}) {
  std::vector<std::byte> key(c.key_size, fill);
  return *Method::New(c.family, c.key_size, key, "", [now] { return now; });
}

inline std::string CaseName(const MethodCase& c) { return c.name; }

}  // namespace zelk::shadow2022::cases
