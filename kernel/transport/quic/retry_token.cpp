/*
 * Seals a Retry's two connection IDs into a token and opens it again, keeping no record per
 * client. A token is a nonce in clear, the encrypted issue time and length-prefixed IDs, then the
 * tag. Open must read the fields in the order Seal writes them, and both must derive the same
 * associated data from the client's address. The key lives only inside the object, so its tokens
 * cannot be opened once it is gone.
 */
#include "kernel/transport/quic/retry_token.h"

#include <openssl/rand.h>

#include "kernel/component/tls/engine/crypto.h"
#include "kernel/transport/quic/crypto/packet_protection.h"

namespace zelk::quic {

namespace {

// Plain token: issue time in seconds (8), then the two IDs with their lengths.
constexpr size_t kNonceSize = 8;

// Associated data: 4 or 16 bytes of IP, none if absent, then the port high byte first (443 gives
// 0x01, 0xbb). A client that returns from another port fails to open its token.
wire::Bytes AddressBytes(const netio::Addr& a) {
  wire::Bytes out;
  if (a.ip) {
    if (a.ip->is_v4()) {
      auto b = a.ip->to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      auto b = a.ip->to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
  }
  out.push_back(static_cast<uint8_t>(a.port >> 8));
  out.push_back(static_cast<uint8_t>(a.port));
  return out;
}

uint64_t NowSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// Defined here because deleting the PacketAead needs its full type, which the header only
// forward-declares.
RetryTokens::~RetryTokens() = default;

std::unique_ptr<RetryTokens> RetryTokens::New() {
  const tls::SuiteInfo* suite = tls::LookupSuite(0x1301);  // TLS_AES_128_GCM_SHA256
  uint8_t key[16], iv[12];
  RAND_bytes(key, sizeof key);
  RAND_bytes(iv, sizeof iv);
  if (!suite) return nullptr;
  auto aead = crypto::PacketAead::New(*suite, wire::ByteView(key, sizeof key), wire::ByteView(iv, sizeof iv));
  if (!aead) return nullptr;
  std::unique_ptr<RetryTokens> t(new RetryTokens());
  t->aead_ = std::move(*aead);
  return t;
}

wire::Bytes RetryTokens::Seal(const RetryOrigin& origin, const netio::Addr& client) {
  uint64_t nonce = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&nonce), sizeof nonce);
  wire::Bytes out;
  wire::Writer w(out);
  w.Uint(kNonceSize, nonce);
  const size_t body = out.size();
  w.Uint(8, NowSeconds());
  for (const auto* id : {&origin.original_dcid, &origin.retry_scid}) {
    w.U8(static_cast<uint8_t>(id->Size()));
    w.Append(id->View());
  }
  uint8_t tag[crypto::kAeadTagSize];
  const wire::Bytes ad = AddressBytes(client);
  // Encrypts in place after the nonce. The tag is appended only afterwards, since growing `out`
  // could move the bytes the span points at.
  if (!aead_->Seal(nonce, ad, std::span(out).subspan(body), tag)) return {};
  out.insert(out.end(), tag, tag + sizeof tag);
  return out;
}

std::optional<RetryOrigin> RetryTokens::Open(wire::ByteView token, const netio::Addr& client,
                                             std::chrono::seconds max_age) const {
  // The minimum is nonce, time and two length bytes for empty IDs, plus the tag; it also keeps the
  // tag subtraction below within the token.
  if (token.size() < kNonceSize + 8 + 2 + crypto::kAeadTagSize) return std::nullopt;
  // Decryption works in place, so it runs on a copy, not the caller's bytes.
  wire::Bytes copy(token.begin(), token.end() - crypto::kAeadTagSize);
  wire::Reader nr(copy);
  uint64_t nonce = 0;
  if (!nr.Uint(kNonceSize, nonce)) return std::nullopt;
  const wire::Bytes ad = AddressBytes(client);
  if (!aead_->Open(nonce, ad, std::span(copy).subspan(kNonceSize),
                   token.data() + token.size() - crypto::kAeadTagSize)) {
    return std::nullopt;
  }
  wire::Reader r(wire::ByteView(copy).subspan(kNonceSize));
  uint64_t issued = 0;
  if (!r.Uint(8, issued)) return std::nullopt;
  const uint64_t now = NowSeconds();
  if (issued > now + 1 || now - issued > static_cast<uint64_t>(max_age.count())) return std::nullopt;
  RetryOrigin o;
  for (auto* id : {&o.original_dcid, &o.retry_scid}) {
    uint8_t len = 0;
    wire::ByteView v;
    if (!r.U8(len) || len > wire::kMaxConnectionIdLen || !r.Fixed(len, v)) return std::nullopt;
    *id = wire::ConnectionId(v);
  }
  if (!r.Empty()) return std::nullopt;
  return o;
}

}  // namespace zelk::quic
