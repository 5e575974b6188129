// Views of text as bytes and back, for code that moves text through byte interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::utils {

inline std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline std::string_view AsText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline std::string AsString(std::span<const std::byte> b) { return std::string(AsText(b)); }

// Appends the low `size` bytes of v, most significant first (network order).
inline void AppendBE(std::vector<std::byte>& out, uint64_t v, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(std::byte(v >> (8 * i)));
}

// The bytes as one big-endian number (at most eight of them).
inline uint64_t LoadBE(std::span<const std::byte> b) {
  uint64_t v = 0;
  for (std::byte x : b) v = v << 8 | uint8_t(x);
  return v;
}

}  // namespace zelk::utils
