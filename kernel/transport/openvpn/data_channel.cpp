/*
 * Seals and opens OpenVPN data packets under one set of keys. New settles the mode, AEAD or CBC
 * with HMAC, and prebuilds the header. Encrypt then draws a packet id and builds the packet in
 * that mode, while Decrypt takes the header length from the opcode, authenticates, and only
 * afterwards offers the id to the replay window. Counter and window share one mutex and the random
 * bytes for CBC IVs have another, so the ciphering itself runs under no lock. The LZO function at
 * the end works on opened payloads and touches no channel state.
 */
#include "kernel/transport/openvpn/data_channel.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include <lzo/lzo1x.h>

#include "kernel/common/utils/text.h"
#include "kernel/transport/openvpn/wire.h"

namespace zelk::transport::openvpn {
namespace {

// Sending stops 0x01000000 ids before the 32-bit counter would wrap. In AEAD mode a wrapped id
// would repeat a nonce under the same key.
constexpr uint32_t kRekeyThreshold = 0xFF000000;
// kBlock is the AES block, the CBC IV length and the padding multiple at once. One fill of
// kRandPool bytes yields 32768 / 16 = 2048 IVs.
constexpr size_t kTag = 16, kBlock = 16, kRandPool = 32768;

// The key length alone picks the variant; nullptr for any other length is what lets New refuse the
// key.
const EVP_CIPHER* GCMOf(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}
const EVP_CIPHER* CBCOf(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// Reusable states of one kind, made on demand: the lock covers only taking and giving back.
template <class T, void (*Free)(T*)>
class StatePool {
 public:
  // Frees only the states that have been given back, so no Taken may outlive its pool.
  ~StatePool() {
    for (T* t : free_) Free(t);
  }
  // Returns nullptr when nothing is idle, which tells the caller to build a new state. The pool
  // therefore grows to the largest number of packets ever in work at once in that direction.
  T* Take() {
    std::lock_guard l(mu_);
    if (free_.empty()) return nullptr;
    T* t = free_.back();
    free_.pop_back();
    return t;
  }
  void Give(T* t) {
    std::lock_guard l(mu_);
    free_.push_back(t);
  }

 private:
  std::mutex mu_;
  std::vector<T*> free_;
};

// A state taken from a pool for one packet; it goes back when the packet is done.
template <class T, void (*Free)(T*)>
class Taken {
 public:
  Taken(StatePool<T, Free>& pool, T* t) : pool_(pool), t_(t) {}
  // A copy would give the same state back twice, and two packets could then hold it together.
  Taken(const Taken&) = delete;
  // Runs on error returns as well, so a state whose packet failed is reused too. That works
  // because each packet sets a new IV, or restarts the HMAC, before using it.
  ~Taken() {
    if (t_) pool_.Give(t_);
  }
  T* get() const { return t_; }
  explicit operator bool() const { return t_ != nullptr; }

 private:
  StatePool<T, Free>& pool_;
  T* t_;
};

using CipherPool = StatePool<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MacPool = StatePool<EVP_MAC_CTX, EVP_MAC_CTX_free>;

// New leaves the first four IV bytes zero, so the XOR simply puts the packet id there: id 1 gives
// 00 00 00 01 followed by IV bytes 4 to 11. A distinct id thus means a distinct nonce.
void Nonce(uint8_t* nonce, uint32_t id, const std::array<uint8_t, 12>& iv) {
  std::copy(iv.begin(), iv.end(), nonce);
  uint8_t p[4];
  PutBE32(p, id);
  for (int i = 0; i < 4; ++i) nonce[i] ^= p[i];
}

// Each padding byte holds the padding length: a last byte of 3 requires the last three bytes to be
// 3, and 16 strips a whole block. decryptCBC calls this only once the HMAC has matched.
Result<Bytes> Unpad(std::span<const uint8_t> b) {
  if (b.empty() || b.size() % kBlock != 0) return Fail(Error("invalid openvpn CBC padding length"));
  const size_t n = b.back();
  if (n == 0 || n > kBlock || n > b.size()) return Fail(Error("invalid openvpn CBC padding"));
  for (size_t i = b.size() - n; i < b.size(); ++i)
    if (b[i] != n) return Fail(Error("invalid openvpn CBC padding"));
  return Bytes(b.begin(), b.end() - static_cast<long>(n));
}

}  // namespace

// New sets cipher, and md in CBC mode, before any packet is handled; md stays null in AEAD mode,
// where no HMAC is taken. Pooled states carry their key with them, so one Pools can serve only one
// pair of directional keys.
struct DataChannel::Pools {
  const EVP_CIPHER* cipher = nullptr;
  const EVP_MD* md = nullptr;
  CipherPool send, recv;
  MacPool sendMAC, recvMAC;

  // A context keyed for the direction; the caller sets the IV of each packet.
  Taken<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> Cipher(bool encrypt, const Bytes& key) {
    CipherPool& pool = encrypt ? send : recv;
    EVP_CIPHER_CTX* c = pool.Take();
    if (!c) {
      c = EVP_CIPHER_CTX_new();
      // Expanding the key happens once here. The null IV leaves the context incomplete until the
      // packet code calls init again with only an IV, which keeps the key.
      if (c && EVP_CipherInit_ex(c, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
        // A context that failed to take its key must not reach the pool, where the next packet
        // would assume it is keyed. The holder gets null instead.
        EVP_CIPHER_CTX_free(c);
        c = nullptr;
      }
    }
    return {pool, c};
  }

  // An HMAC state keyed for the direction, started afresh.
  Taken<EVP_MAC_CTX, EVP_MAC_CTX_free> TakeMac(bool forSend, const Bytes& key) {
    MacPool& pool = forSend ? sendMAC : recvMAC;
    EVP_MAC_CTX* m = pool.Take();
    if (m) {
      // Init with a null key restarts the HMAC under the key it already has. If that fails, the
      // state is dropped and a new one is built below.
      if (EVP_MAC_init(m, nullptr, 0, nullptr) == 1) return {pool, m};
      EVP_MAC_CTX_free(m);
    }
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    m = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    // The MAC context holds its own reference to the algorithm, so the fetched one can be released
    // here, whether or not the context was made.
    EVP_MAC_free(hmac);
    if (m) {
      // OSSL_PARAM wants a non-const pointer although the name is only read; the length 0 passed
      // with it makes OpenSSL measure the string.
      char* name = const_cast<char*>(EVP_MD_get0_name(md));
      const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                                   OSSL_PARAM_construct_end()};
      if (EVP_MAC_init(m, key.data(), key.size(), params) != 1) {
        EVP_MAC_CTX_free(m);
        m = nullptr;
      }
    }
    return {pool, m};
  }
};

Result<size_t> DigestSize(std::string_view auth) {
  const EVP_MD* md = DigestByName(auth);
  if (!md) return Failf("unsupported openvpn auth {}", utils::Quote(auth));
  return static_cast<size_t>(EVP_MD_get_size(md));
}

// Wipes the key copies before their buffers are freed. OPENSSL_cleanse is used because a compiler
// may drop a plain memset on memory that is about to die.
DataChannel::~DataChannel() {
  OPENSSL_cleanse(send_key_.data(), send_key_.size());
  OPENSSL_cleanse(recv_key_.data(), recv_key_.size());
  OPENSSL_cleanse(send_hmac_key_.data(), send_hmac_key_.size());
  OPENSSL_cleanse(recv_hmac_key_.data(), recv_hmac_key_.size());
}

Result<std::shared_ptr<DataChannel>> DataChannel::New(const KeyMaterial& k, std::string_view cipher,
                                                      std::string_view auth, uint32_t peerID, uint8_t keyID) {
  std::shared_ptr<DataChannel> d(new DataChannel());
  d->pools_ = std::make_unique<Pools>();
  // Names are matched exactly, case included. Whatever is not listed here falls to the CBC branch,
  // which refuses names it does not know.
  d->aead_ =
      cipher == "AES-128-GCM" || cipher == "AES-192-GCM" || cipher == "AES-256-GCM" || cipher == "CHACHA20-POLY1305";
  if (d->aead_) {
    const bool chacha = cipher == "CHACHA20-POLY1305";
    for (const auto* key : {&k.SendCipherKey, &k.RecvCipherKey}) {
      const char* which = key == &k.SendCipherKey ? "send" : "recv";
      if (chacha && key->size() != 32)
        return Failf("create {} cipher: {}", which, Error("chacha20poly1305: bad key length"));
      if (!chacha && !GCMOf(key->size()))
        return Failf("create {} cipher: {}", which, Errorf("crypto/aes: invalid key size {}", key->size()));
    }
    d->pools_->cipher = chacha ? EVP_chacha20_poly1305() : GCMOf(k.SendCipherKey.size());
    // In AEAD mode the HMAC keys serve only as implicit IVs, so eight bytes are enough and auth is
    // never looked up.
    if (k.SendHMACKey.size() < 8 || k.RecvHMACKey.size() < 8)
      return Fail(Error("openvpn implicit IV keys are too short"));
    // Fills IV bytes 4 to 11 and leaves 0 to 3 zero, the place where Nonce puts the packet id.
    std::copy(k.SendHMACKey.begin(), k.SendHMACKey.begin() + 8, d->send_iv_.begin() + 4);
    std::copy(k.RecvHMACKey.begin(), k.RecvHMACKey.begin() + 8, d->recv_iv_.begin() + 4);
  } else {
    const bool cbc =
        cipher == "AES-CBC" || cipher == "AES-128-CBC" || cipher == "AES-192-CBC" || cipher == "AES-256-CBC";
    for (const auto* key : {&k.SendCipherKey, &k.RecvCipherKey}) {
      const char* which = key == &k.SendCipherKey ? "send" : "recv";
      if (!cbc)
        return Failf("create {} cipher: {}", which, Errorf("unsupported openvpn cipher {}", utils::Quote(cipher)));
      if (!CBCOf(key->size()))
        return Failf("create {} cipher: {}", which, Errorf("crypto/aes: invalid key size {}", key->size()));
    }
    d->pools_->cipher = CBCOf(k.SendCipherKey.size());
    auto size = DigestSize(auth);
    if (!size) return Fail(std::move(size.error()));
    d->pools_->md = DigestByName(auth);
    d->auth_size_ = *size;
    // Only as many key bytes as the digest is long are kept: with SHA256, the first 32 of a
    // 64-byte key.
    if (k.SendHMACKey.size() < *size || k.RecvHMACKey.size() < *size)
      return Fail(Error("openvpn HMAC keys are too short"));
    d->send_hmac_key_.assign(k.SendHMACKey.begin(), k.SendHMACKey.begin() + static_cast<long>(*size));
    d->recv_hmac_key_.assign(k.RecvHMACKey.begin(), k.RecvHMACKey.begin() + static_cast<long>(*size));
  }
  d->send_key_ = k.SendCipherKey;
  d->recv_key_ = k.RecvCipherKey;
  // The key id shares its byte with the opcode and has the low three bits, so 9 becomes 1.
  d->key_id_ = keyID & 7;
  d->peer_id_ = peerID;
  if (peerID != kNoPeerID) {
    // The opcode sits in the upper five bits: 9 << 3 is 0x48 for P_DATA_V2 and 6 << 3 is 0x30 for
    // P_DATA_V1. Key id 2 with peer id 0x010203 gives 4A 01 02 03. The peer id has 24 bits, and
    // the all-ones value means there is none.
    d->header_ = {static_cast<uint8_t>(0x48 | d->key_id_), static_cast<uint8_t>(peerID >> 16),
                  static_cast<uint8_t>(peerID >> 8), static_cast<uint8_t>(peerID)};
  } else {
    d->header_ = {static_cast<uint8_t>(0x30 | d->key_id_)};
  }
  return d;
}

// The counter is raised before use, so a new channel starts at id 1. An id is spent even if
// sealing then fails, which keeps it from being used for two packets.
Result<uint32_t> DataChannel::nextPacketID() {
  std::lock_guard l(mu_);
  if (send_packet_id_ >= kRekeyThreshold) return Fail(Error("openvpn data packet id reached rekey threshold"));
  return ++send_packet_id_;
}

// Bit n of recv_window_ stands for id recv_highest_ - n. After 10, id 12 shifts the window by 2 to
// binary 101; a late 11 then finds bit 1 clear and makes it 111. Callers must have authenticated
// the packet first, since an accepted id moves the window for good.
Result<void> DataChannel::acceptPacketID(uint32_t id) {
  std::lock_guard l(mu_);
  if (!recv_seen_) {
    recv_highest_ = id;
    recv_window_ = 1;
    recv_seen_ = true;
    return {};
  }
  if (id > recv_highest_) {
    const uint32_t d = id - recv_highest_;
    // A jump of 64 or more leaves no old id inside the window, and shifting a 64-bit value that
    // far would be undefined, so the window restarts with just the new id.
    recv_window_ = d < 64 ? (recv_window_ << d) | 1 : 1;
    recv_highest_ = id;
    return {};
  }
  const uint32_t d = recv_highest_ - id;
  // Ids too old to be tracked are refused even if never seen: with 100 as the highest, 37 can
  // still be checked but 36 cannot.
  if (d >= 64 || (recv_window_ >> d & 1)) return Failf("openvpn replayed data packet id {}", id);
  recv_window_ |= uint64_t{1} << d;
  return {};
}

Result<Bytes> DataChannel::Encrypt(std::span<const uint8_t> payload) {
  auto id = nextPacketID();
  if (!id) return Fail(std::move(id.error()));
  return aead_ ? encryptAEAD(payload, *id) : encryptCBC(payload, *id);
}

// Lays the packet out as header, id, tag, ciphertext, with the tag ahead of the data it covers.
// Header and id travel in clear but are authenticated as additional data.
Result<Bytes> DataChannel::encryptAEAD(std::span<const uint8_t> payload, uint32_t id) {
  const size_t h = header_.size();
  Bytes out(h + 4 + kTag + payload.size());
  std::copy(header_.begin(), header_.end(), out.begin());
  PutBE32(out.data() + h, id);
  uint8_t nonce[12];
  Nonce(nonce, id, send_iv_);
  auto c = pools_->Cipher(true, send_key_);
  int len = 0;
  // The order is fixed: nonce, additional data (the update with null output), payload, final, and
  // only then can the tag be read. An empty payload skips its update, leaving a tag over header
  // and id alone.
  if (!c || EVP_EncryptInit_ex(c.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len, out.data(), static_cast<int>(h + 4)) != 1 ||
      (!payload.empty() && EVP_EncryptUpdate(c.get(), out.data() + h + 4 + kTag, &len, payload.data(),
                                             static_cast<int>(payload.size())) != 1) ||
      EVP_EncryptFinal_ex(c.get(), out.data() + h + 4 + kTag, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + h + 4) != 1)
    return Fail(Error("openvpn AEAD seal failed"));
  return out;
}

// Hands out each 16-byte slice of the buffer once and refills when the next slice would not fit,
// so most packets avoid a call to the random generator.
Result<void> DataChannel::fillCBCIV(uint8_t* iv) {
  std::lock_guard l(rand_mu_);
  if (rand_buf_.empty() || rand_offset_ + kBlock > rand_buf_.size()) {
    rand_buf_.resize(kRandPool);
    if (RAND_bytes(rand_buf_.data(), static_cast<int>(rand_buf_.size())) != 1) {
      // An emptied buffer makes the next call try the refill again instead of giving out bytes
      // from a failed one.
      rand_buf_.clear();
      return Fail(Error("crypto/rand: random source failed"));
    }
    rand_offset_ = 0;
  }
  std::copy_n(rand_buf_.begin() + static_cast<long>(rand_offset_), kBlock, iv);
  rand_offset_ += kBlock;
  return {};
}

// Lays the packet out as header, HMAC, IV, ciphertext, where the ciphertext hides id, payload and
// padding. Padding is never absent: 12 payload bytes plus the id make 16 and gain a full block, 11
// make 15 and gain one byte.
Result<Bytes> DataChannel::encryptCBC(std::span<const uint8_t> payload, uint32_t id) {
  const size_t h = header_.size(), plain = 4 + payload.size(), pad = kBlock - plain % kBlock;
  Bytes out(h + auth_size_ + kBlock + plain + pad);
  std::copy(header_.begin(), header_.end(), out.begin());
  uint8_t* iv = out.data() + h + auth_size_;
  if (auto r = fillCBCIV(iv); !r) return Fail(std::move(r.error()));
  uint8_t* body = iv + kBlock;
  PutBE32(body, id);
  std::copy(payload.begin(), payload.end(), body + 4);
  std::fill(body + plain, body + plain + pad, static_cast<uint8_t>(pad));
  {
    auto c = pools_->Cipher(true, send_key_);
    int len = 0;
    // The padding is already written, so OpenSSL's own is turned off; the input is whole blocks,
    // so one update encrypts all of it in place and no final call is needed.
    if (!c || EVP_EncryptInit_ex(c.get(), nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
        EVP_EncryptUpdate(c.get(), body, &len, body, static_cast<int>(plain + pad)) != 1)
      return Fail(Error("openvpn CBC encryption failed"));
  }
  uint8_t tag[EVP_MAX_MD_SIZE];
  // The HMAC is taken over IV and ciphertext, after encryption, and leaves out the header.
  // decryptCBC must cover exactly the same range.
  if (auto r = mac(true, {iv, kBlock + plain + pad}, tag); !r) return Fail(std::move(r.error()));
  std::copy_n(tag, auth_size_, out.begin() + static_cast<long>(h));
  return out;
}

// The out buffer needs room for EVP_MAX_MD_SIZE bytes, the limit given to OpenSSL; callers then
// use the first auth_size_ of them.
Result<void> DataChannel::mac(bool send, std::span<const uint8_t> data, uint8_t* out) {
  auto m = pools_->TakeMac(send, send ? send_hmac_key_ : recv_hmac_key_);
  size_t len = 0;
  if (!m || EVP_MAC_update(m.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(m.get(), out, &len, EVP_MAX_MD_SIZE) != 1)
    return Fail(Error("openvpn HMAC failed"));
  return {};
}

Result<Bytes> DataChannel::Decrypt(std::span<uint8_t> packet) {
  if (packet.empty()) return Fail(Error("empty openvpn data packet"));
  const auto op = OpcodeOf(packet[0]);
  size_t h = 0;
  if (op == Opcode::P_DATA_V1) {
    h = 1;
  } else if (op == Opcode::P_DATA_V2) {
    if (packet.size() < 4) return Fail(Error("openvpn P_DATA_V2 packet missing peer id"));
    h = 4;
  } else {
    return Failf("not an openvpn data packet: {}", String(op));
  }
  return aead_ ? decryptAEAD(packet, h) : decryptCBC(packet, h);
}

Result<Bytes> DataChannel::decryptAEAD(std::span<uint8_t> p, size_t h) {
  // At least one ciphertext byte is required, so with a one-byte header the shortest packet is 1 +
  // 4 + 16 + 1 = 22 bytes.
  if (p.size() < h + 4 + kTag + 1) return Fail(Error("openvpn data packet too short"));
  const uint32_t id = BE32(p.data() + h);
  uint8_t nonce[12];
  Nonce(nonce, id, recv_iv_);
  const size_t n = p.size() - h - 4 - kTag;
  Bytes out(n);
  auto c = pools_->Cipher(false, recv_key_);
  int len = 0;
  // The tag must be set before the final call, because that call does the comparison. Until it
  // succeeds, out holds unverified plaintext, which the error return discards.
  if (!c || EVP_DecryptInit_ex(c.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &len, p.data(), static_cast<int>(h + 4)) != 1 ||
      EVP_DecryptUpdate(c.get(), out.data(), &len, p.data() + h + 4 + kTag, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, kTag, p.data() + h + 4) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + len, &len) != 1)
    return Fail(Error("cipher: message authentication failed"));
  // Recording the id before the tag check would let a forged high id push the window past genuine
  // packets still to come.
  if (auto r = acceptPacketID(id); !r) return Fail(std::move(r.error()));
  return out;
}

Result<Bytes> DataChannel::decryptCBC(std::span<uint8_t> p, size_t h) {
  // The least is an IV and one cipher block: with SHA1 and a one-byte header, 1 + 20 + 32 = 53
  // bytes.
  if (p.size() < h + auth_size_ + 2 * kBlock) return Fail(Error("openvpn CBC data packet too short"));
  uint8_t tag[EVP_MAX_MD_SIZE];
  uint8_t* iv = p.data() + h + auth_size_;
  const size_t rest = p.size() - h - auth_size_;
  if (auto r = mac(false, {iv, rest}, tag); !r) return Fail(std::move(r.error()));
  // The comparison takes the same time wherever the first difference lies, and it comes before any
  // decryption, so padding is never examined on a packet that fails it.
  if (CRYPTO_memcmp(tag, p.data() + h, auth_size_) != 0)
    return Fail(Error("openvpn CBC data packet HMAC authentication failed"));
  const size_t n = rest - kBlock;
  if (n == 0 || n % kBlock != 0) return Fail(Error("invalid openvpn CBC ciphertext length"));
  uint8_t* body = iv + kBlock;
  {
    auto c = pools_->Cipher(false, recv_key_);
    int len = 0;
    // Decrypts over the ciphertext in the caller's buffer, so the same bytes cannot be opened a
    // second time.
    if (!c || EVP_DecryptInit_ex(c.get(), nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
        EVP_DecryptUpdate(c.get(), body, &len, body, static_cast<int>(n)) != 1)
      return Fail(Error("openvpn CBC decryption failed"));
  }
  auto plain = Unpad({body, n});
  if (!plain) return Fail(std::move(plain.error()));
  if (plain->size() < 4) return Fail(Error("openvpn CBC plaintext missing packet id"));
  // In this mode the id is inside the ciphertext, so it can be read and checked for replay only
  // now; it is then cut from the payload.
  if (auto r = acceptPacketID(BE32(plain->data())); !r) return Fail(std::move(r.error()));
  plain->erase(plain->begin(), plain->begin() + 4);
  return std::move(*plain);
}

// The first byte tells the form: after 0xFA the rest is returned unchanged, after 0x66 comes an
// LZO1X stream, and other values are refused. A lone 0x66 yields an empty payload.
Result<Bytes> lzo1xDecompressSafe(std::span<const uint8_t> payload) {
  const Error failed("lzo decompression failed");
  if (payload.empty()) return Fail(failed);
  if (payload[0] == 0xFA) return Bytes(payload.begin() + 1, payload.end());
  if (payload[0] != 0x66) return Fail(failed);
  if (payload.size() == 1) return Bytes{};
  // LZO must be initialised before use; the static local does this once, even when several threads
  // arrive together.
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) return Fail(failed);
  // No size travels with the stream: the output grows until it fits, up to a bound no IP
  // packet reaches.
  const auto in = payload.subspan(1);
  // A 100-byte stream tries 2048, 8192, 32768, 131072 and 524288 bytes, then gives up, as the next
  // step would pass 1 MiB. A stream over 262144 bytes fails without a try.
  for (size_t cap = std::max<size_t>(in.size() * 4, 2048); cap <= (size_t{1} << 20); cap *= 4) {
    Bytes out(cap);
    lzo_uint len = cap;
    const int rc = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &len, nullptr);
    if (rc == LZO_E_OK) {
      out.resize(len);
      return out;
    }
    // Only a full output buffer is worth another, larger try; other codes mean that the stream
    // itself is bad.
    if (rc != LZO_E_OUTPUT_OVERRUN) return Fail(failed);
  }
  return Fail(failed);
}

}  // namespace zelk::transport::openvpn
