// Writing the protocol-buffer wire format, for the fixtures of tests and fuzz seeds: fields are
// appended to a string one by one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::protowire::testing {

inline void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void PutTag(std::string& out, uint32_t number, uint8_t type) { PutVarint(out, (uint64_t{number} << 3) | type); }

inline void PutVarintField(std::string& out, uint32_t number, uint64_t v) {
  PutTag(out, number, 0);
  PutVarint(out, v);
}

inline void PutBytesField(std::string& out, uint32_t number, std::string_view bytes) {
  PutTag(out, number, 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

}  // namespace zelk::protowire::testing
