#include "kernel/transport/quic/stateless_reset.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

namespace zelk::quic {

namespace {

// Fewest bytes of a reset: one of header, four random ones for the packet number it poses
// as, and the token (section 10.3).
constexpr size_t kMinResetSize = 21;
// The largest reset sent: enough to look like a short 1-RTT packet.
constexpr size_t kMaxResetSize = 64;

}  // namespace

ResetToken StatelessResetToken(wire::ByteView key, const wire::ConnectionId& id) {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto v = id.View();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), v.data(), v.size(), mac, &len);
  ResetToken t{};
  std::copy_n(mac, t.size(), t.begin());
  return t;
}

wire::Bytes StatelessResetPacket(const ResetToken& token, size_t trigger_size) {
  if (trigger_size <= kMinResetSize) return {};
  const size_t size = std::min(trigger_size - 1, kMaxResetSize);
  wire::Bytes out(size);
  RAND_bytes(out.data(), static_cast<int>(size - token.size()));
  out[0] = static_cast<uint8_t>((out[0] & 0x3f) | 0x40);  // a short header, fixed bit set
  std::copy(token.begin(), token.end(), out.end() - static_cast<ptrdiff_t>(token.size()));
  return out;
}

bool EndsInResetToken(wire::ByteView datagram, const ResetToken& token) {
  if (datagram.size() < kMinResetSize) return false;
  return CRYPTO_memcmp(datagram.data() + datagram.size() - token.size(), token.data(), token.size()) == 0;
}

}  // namespace zelk::quic
