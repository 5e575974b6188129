/*
 * Wraps OpenSSL and zlib behind functions that take byte spans and return vectors or integers, and
 * implements a seedable xorshift128+ generator. The MACs and digests go through two shared helpers
 * that differ only in the hash passed in, and both checksums go through one chunking loop. The
 * generator's output depends only on its seed bytes, while the Rand functions draw from the
 * process's random sources and can't be replayed.
 */
#include "kernel/transport/ssr/tools/tools.h"

#include <array>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "kernel/common/utils/random.h"

namespace zelk::ssr::tools {
namespace {

const unsigned char* U(View b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// OpenSSL reports the real length in n, so one buffer of the largest digest size serves every
// hash, and just the first n bytes are returned.
Bytes Hmac(const EVP_MD* md, View key, View data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // HMAC() takes a null key pointer as "no key"; give it a valid one for empty keys.
  static const unsigned char kEmpty = 0;
  HMAC(md, key.empty() ? &kEmpty : U(key), int(key.size()), data.empty() ? &kEmpty : U(data), data.size(), out, &n);
  auto* b = reinterpret_cast<const std::byte*>(out);
  return Bytes(b, b + n);
}

Bytes Digest(const EVP_MD* md, View data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  auto* b = reinterpret_cast<const std::byte*>(out);
  return Bytes(b, b + n);
}

// zlib takes uInt lengths; feed it in pieces so any span size is safe.
template <class F>
uint32_t Checksum(F f, uLong init, View data) {
  uLong v = init;
  const Bytef* p = U(data);
  size_t left = data.size();
  // A span of 2.5 GiB is fed as 1, 1 and 0.5 GiB, with v carrying the running sum between calls.
  // An empty span skips the loop and returns the initial value, which is 0 for CRC-32 and 1 for
  // Adler-32.
  while (left > 0) {
    uInt n = uInt(std::min<size_t>(left, 1u << 30));
    v = f(v, p, n);
    p += n;
    left -= n;
  }
  return uint32_t(v);
}

}  // namespace

Bytes HmacMD5(View key, View data) { return Hmac(EVP_md5(), key, data); }
Bytes HmacSHA1(View key, View data) { return Hmac(EVP_sha1(), key, data); }
Bytes MD5Sum(View data) { return Digest(EVP_md5(), data); }
Bytes SHA1Sum(View data) { return Digest(EVP_sha1(), data); }

uint32_t CRC32(View data) { return Checksum(::crc32, ::crc32(0, nullptr, 0), data); }
uint32_t Adler32(View data) { return Checksum(::adler32, ::adler32(0, nullptr, 0), data); }

uint64_t XorShift128Plus::Next() {
  uint64_t x = s_[0];
  uint64_t y = s_[1];
  s_[0] = y;
  x ^= x << 23;
  // The old second word has already moved to the first slot, so y is used both in this mix and in
  // the sum returned, which wraps modulo 2^64.
  s_[1] = x ^ (x >> 17) ^ y ^ (y >> 26);
  return s_[1] + y;
}

void XorShift128Plus::InitFromBin(View bin) {
  std::array<std::byte, 16> seed{};
  std::memcpy(seed.data(), bin.data(), std::min(bin.size(), seed.size()));
  // Each half is widened to 64 bits before the shift. Seed bytes 01 to 08 give 0x0807060504030201.
  s_[0] = uint64_t(LE32(seed.data())) | uint64_t(LE32(seed.data() + 4)) << 32;
  s_[1] = uint64_t(LE32(seed.data() + 8)) | uint64_t(LE32(seed.data() + 12)) << 32;
}

void XorShift128Plus::InitFromBinAndLength(std::span<std::byte> bin, int length) {
  std::array<std::byte, 16> padded{};
  std::span<std::byte> seed = bin;
  // Padding comes first so that the length has two bytes to land in, even when bin is empty. A
  // length of 0x12345 keeps its low 16 bits and is stored as 45 23.
  if (bin.size() < 16) {
    std::memcpy(padded.data(), bin.data(), bin.size());
    seed = padded;
  }
  PutLE16(seed.data(), uint32_t(length));
  InitFromBin(seed);
  for (int i = 0; i < 4; ++i) Next();
}

// The test for n <= 0 comes before the cast, which would turn a negative n into a huge unsigned
// bound.
int64_t RandIntN(int64_t n) { return n <= 0 ? 0 : int64_t(utils::FastRandomBelow(uint64_t(n))); }

uint64_t RandUint64() { return utils::FastRandom(); }

void RandBytes(std::span<std::byte> out) {
  if (out.empty()) return;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(out.size())) != 1) {
    // The system source failing is not recoverable here; never send predictable bytes.
    std::abort();
  }
}

size_t DrainFront(Bytes& buf, size_t& off, std::span<std::byte> p) {
  // off must not exceed buf.size(), or the subtraction wraps. With 10 bytes buffered, off at 4 and
  // room for 8, 6 bytes are copied, off reaches 10, and both buffer and offset are reset.
  size_t n = std::min(p.size(), buf.size() - off);
  if (n > 0) std::memcpy(p.data(), buf.data() + off, n);
  off += n;
  if (off == buf.size()) {
    buf.clear();
    off = 0;
  }
  return n;
}

Bytes RandBytes(size_t n) {
  Bytes b(n);
  RandBytes(b);
  return b;
}

}  // namespace zelk::ssr::tools
