// Byte-order and digest helpers shared by the control and data protections.
#pragma once

#include <cstdint>
#include <string_view>

struct evp_md_st;

namespace zelk::transport::openvpn {

inline void PutBE32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}
inline uint32_t BE32(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// The HMAC digest of an OpenVPN auth name ("MD5", "SHA1", "SHA256", "SHA384", "SHA512"), or null.
const evp_md_st* DigestByName(std::string_view name);

}  // namespace zelk::transport::openvpn
