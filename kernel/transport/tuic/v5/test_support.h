// Wire fixtures written as spaced hex, bytes shown the same way in failures, and domain
// addresses built from their names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kernel/transport/tuic/v5/address.h"

namespace zelk::tuic::v5::testing {

inline std::vector<std::byte> Hex(std::string_view text) {
  std::vector<std::byte> out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(std::byte(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<std::byte> Text(std::string_view s) {
  std::vector<std::byte> out;
  for (char c : s) out.push_back(std::byte(c));
  return out;
}

// The parts one after another.
template <class... Parts>
std::vector<std::byte> Cat(const Parts&... parts) {
  std::vector<std::byte> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

inline std::string ShowHex(const std::vector<std::byte>& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x} ", uint8_t(c));
  return out;
}

inline Address Domain(std::string_view name, uint16_t port) {
  Address a{AddressTypeDomain, {std::byte(name.size())}, port};
  auto t = Text(name);
  a.ADDR.insert(a.ADDR.end(), t.begin(), t.end());
  return a;
}

}  // namespace zelk::tuic::v5::testing
