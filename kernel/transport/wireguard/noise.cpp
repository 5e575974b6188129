/*
 * Both sides of a handshake keep a chaining key and a running hash, and mix in each field in the
 * same order; any difference makes a tag fail to open. Initiator::Create writes the first message
 * and keeps its state, OpenInitiation repeats those steps at the peer, Respond carries that state
 * on to the session keys, and Initiator::Consume reaches the same keys from the response. The MAC
 * fields are left zero by Create and Respond; CookieJar::Stamp fills them last, because they cover
 * the finished message. A cookie taken by ConsumeReply shows up in the next message stamped.
 */
#include "kernel/transport/wireguard/noise.h"

#include <cstring>
#include <string_view>

#include <sodium.h>

#include "kernel/common/x25519/x25519.h"

namespace zelk::transport::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
constexpr auto kCookieLife = std::chrono::seconds(120);

Bytes Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The chaining key and hash every handshake starts from, with the responder's key mixed in.
void Start(const Key& responderPublic, Key& chain, Key& hash) {
  chain = Blake2s({Text(kConstruction)});
  hash = Blake2s({chain, Text(kIdentifier)});
  hash = Blake2s({hash, responderPublic});
}

void MixHash(Key& hash, Bytes data) { hash = Blake2s({hash, data}); }

// Moves the chaining key on without giving a cipher key. Its result equals the first output of a
// longer Kdf over the same input.
void MixKey(Key& chain, Bytes input) {
  std::array<Key, 1> out;
  Kdf(chain, input, out);
  chain = out[0];
}

// Chaining key and a cipher key from the DH result; false on a low-order point.
bool MixDH(Key& chain, Key& key, const Key& priv, const Key& pub) {
  auto shared = x25519::Shared(priv, pub);
  // chain and key are still untouched at this point.
  if (!shared) return false;
  std::array<Key, 2> out;
  Kdf(chain, *shared, out);
  chain = out[0];
  key = out[1];
  sodium_memzero(shared->data(), shared->size());
  return true;
}

Key Ephemeral(const Key* fixed) {
  if (fixed) return *fixed;
  return x25519::GeneratePrivate();
}

}  // namespace

uint32_t ReadLE32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened before its shift, as a plain uint8_t would become a signed int and a top
  // byte of 0x80 or more would reach the sign bit. The caller makes sure that four bytes exist at
  // `at`.
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

void WriteLE32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

Identity Identity::FromPrivate(const Key& priv) { return {priv, x25519::PublicKey(priv)}; }

Timestamp Tai64n(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // With the offset and big-endian order, later times compare greater byte by byte. One second and
  // 5 ns after 1970 gives 40 00 00 00 00 00 00 01, then 00 00 00 05.
  const uint64_t s = (uint64_t{1} << 62) + static_cast<uint64_t>(secs.count());
  const uint32_t n = static_cast<uint32_t>(nanos.count());
  Timestamp out{};
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return out;
}

// Both keys come from the public key of the receiver, here the peer, and so stay the same for the
// life of the jar.
CookieJar::CookieJar(const Key& peerPublic)
    : mac1_key_(Blake2s({Text(kLabelMac1), peerPublic})), cookie_key_(Blake2s({Text(kLabelCookie), peerPublic})) {}

void CookieJar::Stamp(std::span<uint8_t> m, std::chrono::steady_clock::time_point now) {
  // m must be exactly the message, MAC fields included, as the offsets count from its end: 116 and
  // 132 in an initiation, 60 and 76 in a response.
  const size_t mac1At = m.size() - 32, mac2At = m.size() - 16;
  // Kept because the peer seals a cookie reply with this mac1 as additional data.
  last_mac1_ = Mac(mac1_key_, m.first(mac1At));
  have_last_mac1_ = true;
  std::memcpy(m.data() + mac1At, last_mac1_.data(), 16);
  if (cookie_at_ && now - *cookie_at_ < kCookieLife) {
    // mac2 covers mac1 as well, so mac1 has to be in place first.
    const Mac16 mac2 = Mac(cookie_, m.first(mac2At));
    std::memcpy(m.data() + mac2At, mac2.data(), 16);
  } else {
    std::memset(m.data() + mac2At, 0, 16);
  }
}

bool CookieJar::ConsumeReply(std::span<const uint8_t> r, std::chrono::steady_clock::time_point now) {
  if (r.size() != kCookieReplySize || !have_last_mac1_) return false;
  // Opened into a local, so that a reply that fails leaves the current cookie and its age alone.
  Mac16 cookie{};
  // The 24-byte nonce sits at offset 8, then 16 bytes of cookie and their 16-byte tag. Stamping
  // another message replaces last_mac1_, after which a reply to the earlier one no longer opens.
  if (!XOpen(cookie_key_, r.subspan(8, 24), r.subspan(32, 32), last_mac1_, cookie)) return false;
  cookie_ = cookie;
  cookie_at_ = now;
  return true;
}

bool CheckMac1(const Key& ourPublic, std::span<const uint8_t> m) {
  if (m.size() < 32) return false;
  // The sender keyed mac1 with the receiver's public key, which on this side is our own.
  const Hash key = Blake2s({Text(kLabelMac1), ourPublic});
  const Mac16 want = Mac(key, m.first(m.size() - 32));
  // Compared in constant time, so the timing does not tell how many bytes matched.
  return sodium_memcmp(want.data(), m.data() + m.size() - 32, 16) == 0;
}

void Initiator::Create(const Identity& self, const Key& peerPublic, const Key& psk, uint32_t localIndex, Timestamp now,
                       std::span<uint8_t> out, const Key* ephemeral) {
  // out must have room for all 148 bytes. The sealed static key lies at 40 to 87, the sealed
  // timestamp at 88 to 115, and the MAC fields after them stay zero.
  std::memset(out.data(), 0, kInitiationSize);
  Start(peerPublic, chain_, hash_);
  peer_public_ = peerPublic;
  psk_ = psk;
  local_index_ = localIndex;
  ephemeral_private_ = Ephemeral(ephemeral);
  const Key ephemeralPublic = x25519::PublicKey(ephemeral_private_);
  WriteLE32(out, 0, kTypeInitiation);
  WriteLE32(out, 4, localIndex);
  std::memcpy(out.data() + 8, ephemeralPublic.data(), 32);
  MixKey(chain_, ephemeralPublic);
  MixHash(hash_, ephemeralPublic);
  Key key{};
  // On a low-order point pending_ ends up false and the message is left incomplete; Consume then
  // refuses every response.
  pending_ = MixDH(chain_, key, ephemeral_private_, peerPublic);
  if (!pending_) return;
  // Counter 0 serves for both seals because each MixDH gives a new key. The hash up to this point
  // is the additional data, and the ciphertext is mixed in only afterwards.
  Seal(key, 0, self.publicKey, hash_, out.subspan(40, 48));
  MixHash(hash_, out.subspan(40, 48));
  pending_ = MixDH(chain_, key, self.privateKey, peerPublic);
  if (!pending_) return;
  Seal(key, 0, now, hash_, out.subspan(88, 28));
  MixHash(hash_, out.subspan(88, 28));
}

std::optional<SessionKeys> Initiator::Consume(const Identity& self, std::span<const uint8_t> m) {
  // Offset 8 holds the receiver's index, which must be the one Create sent.
  if (!pending_ || m.size() != kResponseSize || ReadLE32(m, 0) != kTypeResponse || ReadLE32(m, 8) != local_index_)
    return std::nullopt;
  // Working on copies means a response that fails to open changes nothing, and the real one can
  // still be consumed later.
  Key chain = chain_, hash = hash_;
  Key peerEphemeral;
  std::memcpy(peerEphemeral.data(), m.data() + 12, 32);
  MixKey(chain, peerEphemeral);
  MixHash(hash, peerEphemeral);
  auto ee = x25519::Shared(ephemeral_private_, peerEphemeral);
  auto se = x25519::Shared(self.privateKey, peerEphemeral);
  if (!ee || !se) return std::nullopt;
  // The order of these two mixes is part of the protocol: ephemeral with ephemeral first, then our
  // static key with the peer's ephemeral.
  MixKey(chain, *ee);
  MixKey(chain, *se);
  std::array<Key, 3> k3;
  // The preshared key yields three values: the next chaining key, a value for the hash, and the
  // key of the empty seal below.
  Kdf(chain, psk_, k3);
  chain = k3[0];
  MixHash(hash, k3[1]);
  std::array<uint8_t, 0> nothing{};
  // The 16 bytes are a tag over no plaintext. It verifies only if both sides hold the same hash,
  // chaining key and preshared key.
  if (!Open(k3[2], 0, m.subspan(44, 16), hash, nothing)) return std::nullopt;
  std::array<Key, 2> transport;
  Kdf(chain, {}, transport);
  // One initiation gives at most one session; the private ephemeral key is no longer needed and is
  // wiped.
  pending_ = false;
  sodium_memzero(ephemeral_private_.data(), ephemeral_private_.size());
  return SessionKeys{transport[0], transport[1], local_index_, ReadLE32(m, 4)};
}

std::optional<Initiation> OpenInitiation(const Identity& self, std::span<const uint8_t> m) {
  // Only WireGuard's own type number passes here. mac1 is not checked; that is CheckMac1's work.
  if (m.size() != kInitiationSize || ReadLE32(m, 0) != kTypeInitiation) return std::nullopt;
  Initiation in;
  Start(self.publicKey, in.chain, in.hash);
  in.peerIndex = ReadLE32(m, 4);
  std::memcpy(in.peerEphemeral.data(), m.data() + 8, 32);
  MixKey(in.chain, in.peerEphemeral);
  MixHash(in.hash, in.peerEphemeral);
  Key key{};
  if (!MixDH(in.chain, key, self.privateKey, in.peerEphemeral)) return std::nullopt;
  // Yields the peer's static public key, which the second MixDH needs before the timestamp can be
  // opened.
  if (!Open(key, 0, m.subspan(40, 48), in.hash, in.peerPublic)) return std::nullopt;
  MixHash(in.hash, m.subspan(40, 48));
  if (!MixDH(in.chain, key, self.privateKey, in.peerPublic)) return std::nullopt;
  if (!Open(key, 0, m.subspan(88, 28), in.hash, in.timestamp)) return std::nullopt;
  MixHash(in.hash, m.subspan(88, 28));
  return in;
}

SessionKeys Respond(const Initiation& in, const Key& psk, uint32_t localIndex, std::span<uint8_t> out,
                    const Key* ephemeral) {
  std::memset(out.data(), 0, kResponseSize);
  Key chain = in.chain, hash = in.hash;
  const Key ephemeralPrivate = Ephemeral(ephemeral);
  const Key ephemeralPublic = x25519::PublicKey(ephemeralPrivate);
  WriteLE32(out, 0, kTypeResponse);
  WriteLE32(out, 4, localIndex);
  // Sends the initiator's index back, by which Consume matches the response to its handshake.
  WriteLE32(out, 8, in.peerIndex);
  std::memcpy(out.data() + 12, ephemeralPublic.data(), 32);
  MixKey(chain, ephemeralPublic);
  MixHash(hash, ephemeralPublic);
  const auto ee = x25519::Shared(ephemeralPrivate, in.peerEphemeral);
  const auto es = x25519::Shared(ephemeralPrivate, in.peerPublic);
  MixKey(chain, ee.value_or(Key{}));
  MixKey(chain, es.value_or(Key{}));
  std::array<Key, 3> k3;
  Kdf(chain, psk, k3);
  chain = k3[0];
  MixHash(hash, k3[1]);
  // Nothing is encrypted, so only a tag is written, at 44 to 59.
  Seal(k3[2], 0, {}, hash, out.subspan(44, 16));
  std::array<Key, 2> transport;
  Kdf(chain, {}, transport);
  // The reverse of the order in Consume: what the initiator sends with, the responder receives
  // with.
  return SessionKeys{transport[1], transport[0], localIndex, in.peerIndex};
}

}  // namespace zelk::transport::wireguard
