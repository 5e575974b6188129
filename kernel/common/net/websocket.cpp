/*
 * Masks payloads in place with an 8-byte repeat of the key, and hashes a handshake key into its
 * accept value with OpenSSL. The two functions share no state. A payload split over several calls
 * is masked correctly by passing each returned key to the next call.
 */
#include "kernel/common/net/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <bit>
#include <cstring>

namespace zelk::net {

uint32_t MaskWebSocket(uint32_t key, std::span<std::byte> data) {
  std::array<std::byte, 8> pattern;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Built byte by byte, so key 0x01020304 lies in memory as 04 03 02 01 04 03 02 01 whatever the
    // host's byte order.
    pattern[i] = static_cast<std::byte>(key >> (8 * (i % 4)));
  }
  uint64_t key64;
  std::memcpy(&key64, pattern.data(), sizeof key64);
  std::byte* p = data.data();
  size_t n = data.size();
  // Whole multiples of 4 keep the key's phase, so the 8-byte pattern serves every block
  // size (the compiler widens the 128- to 16-byte steps).
  for (size_t block : {size_t{128}, size_t{64}, size_t{32}, size_t{16}, size_t{8}}) {
    while (n >= block) {
      for (size_t off = 0; off < block; off += 8) {
        uint64_t v;
        std::memcpy(&v, p + off, 8);
        v ^= key64;
        std::memcpy(p + off, &v, 8);
      }
      p += block;
      n -= block;
    }
  }
  while (n >= 4) {
    for (size_t i = 0; i < 4; ++i) p[i] ^= pattern[i];
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) {
    *p ^= static_cast<std::byte>(key);
    // The low byte is the next one to use, which lets the returned key resume mid-group.
    key = std::rotr(key, 8);
  }
  return key;
}

std::string GetWebSocketSecAccept(std::string_view client_key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, 24 + kGuid.size()> input{};
  std::memcpy(input.data(), client_key.data(), std::min<size_t>(client_key.size(), 24));
  std::memcpy(input.data() + 24, kGuid.data(), kGuid.size());
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest;
  SHA1(input.data(), input.size(), digest.data());
  // A 20-byte digest encodes to 28 characters; the extra byte holds the NUL that EVP_EncodeBlock
  // appends and len leaves out.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> out;
  int len = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len));
}

}  // namespace zelk::net
