/*
 * Frames KIP messages, converts the two hellos to and from bytes, derives the keys for both
 * directions and refuses repeated nonces. A hello is encoded, framed by WriteKIPMessage, read back
 * by ReadKIPMessage and then decoded, after which its hint can settle the table. The pre-shared
 * bases depend on the seed alone and so exist before any exchange; the session bases also need the
 * X25519 secret and the nonce. Integers are big-endian at fixed offsets, so an encoder and its
 * decoder must change together.
 */
#include "kernel/transport/sudoku/kip.h"

#include <cctype>
#include <cstring>

#include <openssl/sha.h>

#include "kernel/common/hpke/primitives.h"
#include "kernel/common/utils/hex.h"
#include "kernel/common/x25519/x25519.h"
#include "kernel/transport/sudoku/obfs/sudoku/labels.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"

namespace zelk::sudoku {
namespace {

// Writes the low bytes of v, highest first: 0x1234 in two bytes gives 0x12, 0x34. Higher bits are
// dropped silently.
void PutBE(std::vector<std::byte>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(std::byte(v >> (8 * i)));
}
uint64_t GetBE(const std::byte* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | uint64_t(p[i]);
  return v;
}
template <size_t N>
void PutArr(std::vector<std::byte>& out, const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) out.push_back(std::byte(b));
}
// Copies N bytes without a bounds check; the decoders test the payload size before calling it.
template <size_t N>
void GetArr(std::array<uint8_t, N>& a, const std::byte* p) {
  std::memcpy(a.data(), p, N);
}
std::span<const uint8_t> U8(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::vector<std::byte> ToBytes(const std::vector<uint8_t>& v) {
  return std::vector<std::byte>(reinterpret_cast<const std::byte*>(v.data()),
                                reinterpret_cast<const std::byte*>(v.data()) + v.size());
}

}  // namespace

Error ErrKIP() { return Error("kip protocol error"); }

// Matches the bare error by its text, then searches the causes recursively, since a wrapped error
// has a longer message of its own.
bool IsKIPError(const Error& e) {
  if (e.Message() == "kip protocol error" && e.Causes().empty()) return true;
  for (const auto& c : e.Causes())
    if (IsKIPError(*c)) return true;
  return false;
}

netio::Task<Result<void>> WriteKIPMessage(netio::Conn* w, uint8_t type, std::span<const std::byte> payload) {
  if (w == nullptr) co_return Failf("{}: nil writer", ErrKIP());
  // The length field has two bytes, so 65536 would be sent as 0 and the reader would take the
  // payload for the next header.
  if (payload.size() > 65535) co_return Failf("{}: payload too large: {}", ErrKIP(), payload.size());
  std::byte h[6] = {
      std::byte('k'),           std::byte('i'), std::byte('p'), std::byte(type), std::byte(payload.size() >> 8),
      std::byte(payload.size())};
  // Header and payload are separate writes. If the second fails, the peer is left waiting for a
  // payload, so the stream cannot carry another message.
  if (auto r = co_await w->Write(h); !r) co_return Fail(std::move(r.error()));
  if (!payload.empty()) {
    if (auto r = co_await w->Write(payload); !r) co_return Fail(std::move(r.error()));
  }
  co_return Result<void>{};
}

netio::Task<Result<KIPMessage>> ReadKIPMessage(netio::Conn* r) {
  if (r == nullptr) co_return Failf("{}: nil reader", ErrKIP());
  std::byte h[6];
  // Reads exactly one message and nothing past it, leaving the bytes that follow to the next
  // reader. The magic is checked before the length is used, so junk causes no wait for a payload.
  if (auto x = co_await netio::ReadFull(*r, h); !x) co_return Fail(std::move(x.error()));
  if (h[0] != std::byte('k') || h[1] != std::byte('i') || h[2] != std::byte('p')) {
    co_return Failf("{}: bad magic", ErrKIP());
  }
  KIPMessage m;
  m.Type = uint8_t(h[3]);
  m.Payload.resize((size_t(h[4]) << 8) | size_t(h[5]));
  if (!m.Payload.empty()) {
    if (auto x = co_await netio::ReadFull(*r, m.Payload); !x) co_return Fail(std::move(x.error()));
  }
  co_return m;
}

// The layout is 8 bytes of time, 8 of hash, 16 of nonce, 32 of key and 4 of features, 68 in all; a
// hint makes it 72.
std::vector<std::byte> KIPClientHello::EncodePayload() const {
  std::vector<std::byte> out;
  out.reserve(72);
  PutBE(out, uint64_t(Timestamp), 8);
  PutArr(out, UserHash);
  PutArr(out, Nonce);
  PutArr(out, ClientPub);
  PutBE(out, Features, 4);
  if (HasTableHint) PutBE(out, TableHint, 4);
  return out;
}

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const std::byte> b) {
  if (b.size() < 68) return Failf("{}: client hello too short", ErrKIP());
  KIPClientHello h;
  h.Timestamp = int64_t(GetBE(b.data(), 8));
  GetArr(h.UserHash, b.data() + 8);
  GetArr(h.Nonce, b.data() + 16);
  GetArr(h.ClientPub, b.data() + 32);
  h.Features = uint32_t(GetBE(b.data() + 64, 4));
  // Only the length tells whether there is a hint. Sizes 68 to 71 decode without one, and bytes
  // beyond 72 are ignored.
  if (b.size() >= 72) {
    h.HasTableHint = true;
    h.TableHint = uint32_t(GetBE(b.data() + 68, 4));
  }
  return h;
}

std::vector<std::byte> KIPServerHello::EncodePayload() const {
  std::vector<std::byte> out;
  out.reserve(52);
  PutArr(out, Nonce);
  PutArr(out, ServerPub);
  PutBE(out, SelectedFeats, 4);
  return out;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const std::byte> b) {
  // Unlike the client hello, the size must match exactly: 16 + 32 + 4 = 52.
  if (b.size() != 52) return Failf("{}: server hello bad len: {}", ErrKIP(), b.size());
  KIPServerHello h;
  GetArr(h.Nonce, b.data());
  GetArr(h.ServerPub, b.data() + 16);
  h.SelectedFeats = uint32_t(GetBE(b.data() + 48, 4));
  return h;
}

UserHash kipUserHashFromKey(std::string_view key) {
  key = TrimSpace(key);
  UserHash h{};
  if (key.empty()) return h;
  uint8_t d[32];
  // An even-length hex key is hashed as the bytes it spells, so "abcd" hashes two bytes, not four
  // characters. Only the first 8 digest bytes are kept.
  if (IsEvenHex(key)) {
    auto raw = utils::DecodeHex(key);
    SHA256(raw->data(), raw->size(), d);
  } else {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  }
  std::memcpy(h.data(), d, 8);
  return h;
}

std::string UserHashHex(const UserHash& h) { return utils::EncodeHex(h); }

Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello* hello) {
  if (!probed) return Fail(Error("nil selected table"));
  if (hello == nullptr || !hello->HasTableHint) return probed;
  if (hello->TableHint == Hint(probed)) return probed;
  if (candidates.empty()) return Fail(Error("no table candidates"));
  for (const TablePtr& t : candidates) {
    if (!t || Hint(t) != hello->TableHint) continue;
    // The probed table has already decoded the client's bytes, so the hint may switch to another
    // table only when both are ASCII. The first candidate with the hint decides; later ones are
    // not tried.
    if (t == probed || (t->IsASCII && probed->IsASCII)) return t;
    return Failf("table hint {} mismatches probed uplink table", hello->TableHint);
  }
  return Failf("unknown table hint: {}", hello->TableHint);
}

Result<std::array<uint8_t, 32>> x25519SharedSecret(const std::array<uint8_t, 32>* priv,
                                                   std::span<const uint8_t> peerPub) {
  if (priv == nullptr) return Fail(Error("nil priv"));
  if (peerPub.size() != 32) return Failf("parse peer pub: {}", Error("invalid public key length"));
  auto s = x25519::Shared(*priv, peerPub);
  if (!s) return Failf("ecdh: {}", Error("bad X25519 remote ECDH input: low order point"));
  return *s;
}

DirectionalBases derivePSKDirectionalBases(std::string_view seed) {
  uint8_t k[32];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), k);
  using hpke::detail::Expand;
  using hpke::detail::Hash;
  // The seed's digest serves directly as the expansion key, with no extract step. A separate label
  // for each direction keeps the two bases apart.
  return {ToBytes(Expand(Hash::kSha256, k, {U8(kPSKClientToServerLabel)}, 32)),
          ToBytes(Expand(Hash::kSha256, k, {U8(kPSKServerToClientLabel)}, 32))};
}

Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                       const Nonce& nonce) {
  uint8_t salt[32];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), salt);
  using hpke::detail::Expand;
  using hpke::detail::Extract;
  using hpke::detail::Hash;
  // Both ends must feed the same seed, secret and nonce in this order, or their session keys will
  // differ.
  auto prk = Extract(Hash::kSha256, salt, {shared, nonce});
  auto c2s = Expand(Hash::kSha256, prk, {U8(kSessionClientToServerLabel)}, 32);
  if (c2s.size() != 32) return Failf("hkdf expand c2s: {}", Error("short output"));
  auto s2c = Expand(Hash::kSha256, prk, {U8(kSessionServerToClientLabel)}, 32);
  if (s2c.size() != 32) return Failf("hkdf expand s2c: {}", Error("short output"));
  return DirectionalBases{ToBytes(c2s), ToBytes(s2c)};
}

// mu_ is held only to find or create the user's set; the set's own lock covers the rest, so one
// user's pruning does not hold up others. The pointer stays valid after mu_ is released because
// the set lives on the heap and this method removes no users.
bool ReplayGuard::allow(const std::string& user, const Nonce& nonce, Clock::time_point now) {
  NonceSet* set;
  {
    std::lock_guard lock(mu_);
    auto& slot = users_[user.empty() ? "_" : user];
    if (!slot) {
      slot = std::make_unique<NonceSet>();
      slot->seen.reserve(capacity_);
    }
    set = slot.get();
  }
  std::lock_guard lock(set->mu);
  // Prunes after half a window or when the set is over capacity: expired nonces go first, then
  // entries from the front until it fits. As the insert comes afterwards, a set holds at most
  // capacity_ + 1 nonces.
  if (now - set->lastPrune > window_ / 2 || set->seen.size() > capacity_) {
    for (auto it = set->seen.begin(); it != set->seen.end();)
      it = it->second <= now ? set->seen.erase(it) : std::next(it);
    set->lastPrune = now;
    while (set->seen.size() > capacity_) set->seen.erase(set->seen.begin());
  }
  auto it = set->seen.find(nonce);
  // A nonce whose expiry equals now counts as new and gets a fresh window. A refused one keeps its
  // old expiry, so repeating it does not extend the ban.
  if (it != set->seen.end() && it->second > now) return false;
  set->seen[nonce] = now + window_;
  return true;
}

ReplayGuard& ReplayGuard::Process() {
  // One guard serves the whole process, so a nonce seen on one connection is refused on another.
  static ReplayGuard guard;
  return guard;
}

}  // namespace zelk::sudoku
