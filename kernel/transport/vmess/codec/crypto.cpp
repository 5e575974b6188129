/*
 * Supplies the digests, key derivation, ciphers and random bytes on which the VMess headers and
 * bodies rest. Most functions wrap libcrypto and turn its failure into an exception; GcmOpen
 * returns false instead, because a tag that does not match is a normal result of reading foreign
 * input. The nested HMAC, the two checksums and the SHAKE128 permutation are written out by hand.
 * CfbStream and Shake128Stream keep their position between calls, so both ends must consume the
 * same number of bytes in the same order, while the free functions keep nothing.
 */
#include "kernel/transport/vmess/codec/crypto.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace zelk::vmess::codec {
namespace {

const unsigned char* U(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// Frees the context on every way out, exceptions included. The allocation may fail, so users test
// c before the first call; freeing a null context does nothing.
struct MdCtx {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(c); }
};

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// Hashes the pieces as if they were one joined message. After the first failure the remaining
// calls are skipped, and one throw at the end covers them all.
void Digest(const EVP_MD* md, std::initializer_list<Bytes> in, std::byte* out) {
  MdCtx ctx;
  bool ok = ctx.c && EVP_DigestInit_ex(ctx.c, md, nullptr) == 1;
  for (auto b : in) ok = ok && EVP_DigestUpdate(ctx.c, b.data(), b.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.c, U(out), nullptr) == 1;
  if (!ok) throw std::runtime_error("vmess: digest failed");
}

constexpr std::string_view kKdfRoot = "VMess AEAD KDF";

// One level of the nested HMAC over a list of message pieces: level 0 is HMAC-SHA256 keyed
// with the root salt, level n HMAC keyed with path[n-1] whose hash is level n-1.
std::array<std::byte, 32> Level(std::span<const std::string_view> path, size_t level, const std::vector<Bytes>& msg) {
  // The last path element is the outermost key. For a path {A, B} the derivation starts at level 2
  // keyed with B, which hashes through level 1 keyed with A, which hashes through level 0 keyed
  // with the root salt.
  std::string_view key = level == 0 ? kKdfRoot : path[level - 1];
  // 64 bytes is the block size of SHA-256, and it is kept on the upper levels too, although their
  // hash is itself an HMAC.
  std::array<std::byte, 64> ipad{}, opad{};
  // Every key here is shorter than the 64-byte block, so it is only zero-padded.
  std::memcpy(ipad.data(), key.data(), key.size());
  std::memcpy(opad.data(), key.data(), key.size());
  for (auto& b : ipad) b ^= std::byte{0x36};
  for (auto& b : opad) b ^= std::byte{0x5c};
  auto hash = [&](const std::vector<Bytes>& pieces) {
    std::array<std::byte, 32> out;
    if (level == 0) {
      MdCtx ctx;
      bool ok = ctx.c && EVP_DigestInit_ex(ctx.c, EVP_sha256(), nullptr) == 1;
      for (auto b : pieces) ok = ok && EVP_DigestUpdate(ctx.c, b.data(), b.size()) == 1;
      ok = ok && EVP_DigestFinal_ex(ctx.c, U(out.data()), nullptr) == 1;
      if (!ok) throw std::runtime_error("vmess: digest failed");
      return out;
    }
    return Level(path, level - 1, pieces);
  };
  // HMAC is hash(opad, hash(ipad, message)). The pieces are views, so both pads and the inner hash
  // must stay alive until the last call returns. Every level calls the one below twice, so a path
  // of three elements costs 16 runs of SHA-256.
  std::vector<Bytes> inner{Bytes(ipad)};
  inner.insert(inner.end(), msg.begin(), msg.end());
  auto ih = hash(inner);
  return hash({Bytes(opad), Bytes(ih)});
}

// The constants of the 24 Keccak rounds; one is XORed into the first lane at the end of each
// round, so their order matters.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL, 0x000000000000808BULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008AULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000AULL, 0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Zero is handled apart because shifting a 64-bit value by 64 is undefined.
inline uint64_t Rotl(uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

// The Keccak state has 200 bytes; SHAKE128 keeps 32 of them as capacity and absorbs or hands out
// the other 168 per permutation.
constexpr size_t kShakeRate = 168;

}  // namespace

Key16 Md5(std::initializer_list<Bytes> in) {
  Key16 out;
  Digest(EVP_md5(), in, out.data());
  return out;
}

std::array<std::byte, 32> Sha256(Bytes in) {
  std::array<std::byte, 32> out;
  Digest(EVP_sha256(), {in}, out.data());
  return out;
}

Key16 HmacMd5(Bytes key, Bytes msg) {
  Key16 out;
  unsigned int n = 0;
  if (!HMAC(EVP_md5(), key.data(), int(key.size()), U(msg.data()), msg.size(), U(out.data()), &n))
    throw std::runtime_error("vmess: hmac failed");
  return out;
}

uint32_t Fnv1a32(Bytes in) {
  uint32_t h = 0x811c9dc5u;
  for (auto b : in) {
    // FNV-1a XORs the byte in before it multiplies; the other order would be a different hash. The
    // product wraps modulo 2^32 by design.
    h ^= uint8_t(b);
    h *= 0x01000193u;
  }
  return h;
}

uint32_t Crc32(Bytes in) {
  uint32_t c = 0xFFFFFFFFu;
  for (auto b : in) {
    c ^= uint8_t(b);
    // Subtracting the low bit from zero gives a mask: all ones when the bit is 1, so the
    // polynomial is XORed in, and zero when it is 0, so c is only shifted.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::array<std::byte, 32> KDF(Bytes key, std::initializer_list<std::string_view> path) {
  std::span<const std::string_view> p(path.begin(), path.size());
  // Starting at the number of path elements makes an empty path a single HMAC under the root salt.
  return Level(p, p.size(), {key});
}

Key16 KDF16(Bytes key, std::initializer_list<std::string_view> path) {
  auto full = KDF(key, path);
  Key16 out;
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

static void AesBlock(const Key16& key, const std::byte in[16], std::byte out[16], bool enc) {
  CipherCtx ctx;
  int n = 0;
  bool ok = ctx.c && EVP_CipherInit_ex(ctx.c, EVP_aes_128_ecb(), nullptr, U(key.data()), nullptr, enc ? 1 : 0) == 1;
  // With padding on, decryption would hold back the last block and the update would yield 0 bytes
  // instead of the 16 checked below.
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx.c, 0) == 1;
  ok = ok && EVP_CipherUpdate(ctx.c, U(out), &n, U(in), 16) == 1 && n == 16;
  if (!ok) throw std::runtime_error("vmess: aes failed");
}

void AesEncryptBlock(const Key16& key, const std::byte in[16], std::byte out[16]) { AesBlock(key, in, out, true); }
void AesDecryptBlock(const Key16& key, const std::byte in[16], std::byte out[16]) { AesBlock(key, in, out, false); }

// Works in place on data followed by its tag, so a span of exactly 16 bytes is an empty message
// and anything shorter is refused. Decryption overwrites the data before the tag is checked, so
// after a false result the buffer must be thrown away.
static bool Gcm(const Key16& key, Bytes nonce, Bytes aad, std::span<std::byte> sealed, bool enc) {
  if (sealed.size() < 16) return false;
  size_t n = sealed.size() - 16;
  CipherCtx ctx;
  int out = 0;
  bool ok = ctx.c && EVP_CipherInit_ex(ctx.c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, enc ? 1 : 0) == 1;
  // The nonce length has to be set after the cipher is chosen and before the nonce is given, which
  // is why initialisation takes two calls.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1;
  ok = ok && EVP_CipherInit_ex(ctx.c, nullptr, nullptr, U(key.data()), U(nonce.data()), enc ? 1 : 0) == 1;
  // A null output pointer tells libcrypto that these bytes are additional data: authenticated but
  // not encrypted.
  if (!aad.empty()) ok = ok && EVP_CipherUpdate(ctx.c, nullptr, &out, U(aad.data()), int(aad.size())) == 1;
  if (n > 0) ok = ok && EVP_CipherUpdate(ctx.c, U(sealed.data()), &out, U(sealed.data()), int(n)) == 1;
  if (!ok) return false;
  auto* tag = U(sealed.data() + n);
  unsigned char fin[16];
  // The tag exists only after the final call when sealing, but must be supplied before it when
  // opening, because the final call does the comparison.
  if (enc) {
    return EVP_CipherFinal_ex(ctx.c, fin, &out) == 1 && EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  }
  return EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 && EVP_CipherFinal_ex(ctx.c, fin, &out) == 1;
}

void GcmSeal(const Key16& key, Bytes nonce, Bytes aad, std::span<std::byte> sealed) {
  if (!Gcm(key, nonce, aad, sealed, true)) throw std::runtime_error("vmess: aes-gcm failed");
}

bool GcmOpen(const Key16& key, Bytes nonce, Bytes aad, std::span<std::byte> sealed) {
  return Gcm(key, nonce, aad, sealed, false);
}

struct CfbStream::State {
  CipherCtx ctx;
};

CfbStream::CfbStream(const Key16& key, const Key16& iv, bool encrypt) : s_(std::make_unique<State>()) {
  if (!s_->ctx.c ||
      EVP_CipherInit_ex(s_->ctx.c, EVP_aes_128_cfb128(), nullptr, U(key.data()), U(iv.data()), encrypt ? 1 : 0) != 1)
    throw std::runtime_error("vmess: aes-cfb failed");
}
// The destructor and moves are defaulted here, where State is complete; unique_ptr cannot delete
// an incomplete type.
CfbStream::~CfbStream() = default;
CfbStream::CfbStream(CfbStream&&) noexcept = default;
CfbStream& CfbStream::operator=(CfbStream&&) noexcept = default;

void CfbStream::Apply(std::span<std::byte> data) {
  int n = 0;
  // CFB yields one byte for each byte put in, so the split into calls does not matter: 5 bytes and
  // then 11 give the same result as 16 at once.
  if (!data.empty() && EVP_CipherUpdate(s_->ctx.c, U(data.data()), &n, U(data.data()), int(data.size())) != 1)
    throw std::runtime_error("vmess: aes-cfb failed");
}

Shake128Stream::Shake128Stream(Bytes seed) {
  // Seeds here are IVs, far shorter than one block.
  std::array<uint8_t, kShakeRate> block{};
  // At least one byte of the block stays free for the padding. A 16-byte seed puts 0x1F at index
  // 16 and 0x80 at index 167; at the longest length both fall on index 167, where XOR keeps both.
  size_t n = std::min(seed.size(), kShakeRate - 1);
  std::memcpy(block.data(), seed.data(), n);
  block[n] ^= 0x1F;
  block[kShakeRate - 1] ^= 0x80;
  for (size_t i = 0; i < kShakeRate / 8; ++i) {
    uint64_t lane = 0;
    // Lanes are little-endian, so the bytes are gathered from the highest index down, whatever the
    // byte order of the machine.
    for (int b = 7; b >= 0; --b) lane = (lane << 8) | block[i * 8 + size_t(b)];
    st_[i] ^= lane;
  }
  Permute();
}

void Shake128Stream::Permute() {
  auto& s = st_;
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5];
    // Column parities are taken from the whole state before any lane changes; each lane is then
    // XORed with the parities of two neighbouring columns.
    for (int x = 0; x < 5; ++x) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) s[y + x] ^= d;
    }
    // Rotates the lanes and moves them along one cycle through 24 positions; lane 0 stays where it
    // is. In the first step lane 1 (x=1, y=0) goes to x=0, y=2, which is index 10, rotated by 1.
    // The displaced lane is carried on in cur.
    uint64_t cur = s[1];
    int x = 1, y = 0;
    for (unsigned t = 0; t < 24; ++t) {
      int nx = y, ny = (2 * x + 3 * y) % 5;
      uint64_t tmp = s[nx + 5 * ny];
      s[nx + 5 * ny] = Rotl(cur, ((t + 1) * (t + 2) / 2) % 64);
      cur = tmp;
      x = nx;
      y = ny;
    }
    for (int row = 0; row < 25; row += 5) {
      uint64_t r[5];
      // The row is copied first because each new lane needs the old values of the next two.
      for (int i = 0; i < 5; ++i) r[i] = s[row + i];
      for (int i = 0; i < 5; ++i) s[row + i] = r[i] ^ (~r[(i + 1) % 5] & r[(i + 2) % 5]);
    }
    s[0] ^= rc;
  }
  pos_ = 0;
}

void Shake128Stream::Read(std::span<std::byte> out) {
  for (auto& o : out) {
    // The next block is made only when a byte of it is wanted, so the output has no fixed end.
    // Position 9, for example, is the second lowest byte of lane 1.
    if (pos_ == kShakeRate) Permute();
    o = std::byte(uint8_t(st_[pos_ / 8] >> (8 * (pos_ % 8))));
    ++pos_;
  }
}

uint16_t Shake128Stream::NextUint16() {
  std::byte b[2];
  Read(b);
  return uint16_t(uint16_t(b[0]) << 8 | uint16_t(b[1]));
}

void RandomBytes(std::span<std::byte> out) {
  // A failing random source throws, so callers never go on with a buffer that was not filled.
  if (!out.empty() && RAND_bytes(U(out.data()), int(out.size())) != 1)
    throw std::runtime_error("crypto/rand: random source failed");
}

}  // namespace zelk::vmess::codec
