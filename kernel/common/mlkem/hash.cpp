/*
 * Computes SHAKE and SHA-3 digests through libcrypto's EVP interface. Each public function fetches
 * its algorithm on first use, keeps it for the life of the process, and hands it to Run, which
 * makes a fresh context for each call. Failures surface as exceptions, so a normal return means
 * the output was written.
 */
#include "kernel/common/mlkem/hash.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace zelk::mlkem::detail {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The parts are absorbed back to back without separators or lengths, so {ab, c} and {a, bc} give
// the same digest. Callers rely on fixed part sizes to keep inputs apart.
void Run(const EVP_MD* md, bool xof, std::initializer_list<Bytes> in, std::span<uint8_t> out) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Once ok is false, the && chain skips the later libcrypto calls, including when the context is
  // null.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (Bytes part : in) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  } else {
    // EVP_DigestFinal_ex writes the algorithm's full digest whatever the size of out, and len is
    // compared only afterwards. The fixed 32 and 64 byte spans of the callers are what keep the
    // write in bounds.
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  }
  // Only an allocation failure gets here: there is no result to return without the hash.
  if (!ok) throw std::runtime_error("mlkem: SHA-3 failed");
}

// Fetched once: the implicit fetch of EVP_shake128() and friends costs more than a hash.
const EVP_MD* Fetched(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error("mlkem: no SHA-3 in libcrypto");
  return md;
}

}  // namespace

void Shake128(std::initializer_list<Bytes> in, std::span<uint8_t> out) {
  // The static is initialised once even with concurrent first calls. If Fetched throws, the next
  // call tries again.
  static const EVP_MD* md = Fetched("SHAKE128");
  Run(md, true, in, out);
}
void Shake256(std::initializer_list<Bytes> in, std::span<uint8_t> out) {
  static const EVP_MD* md = Fetched("SHAKE256");
  Run(md, true, in, out);
}
void Sha3_256(std::initializer_list<Bytes> in, std::span<uint8_t, 32> out) {
  static const EVP_MD* md = Fetched("SHA3-256");
  Run(md, false, in, out);
}
void Sha3_512(std::initializer_list<Bytes> in, std::span<uint8_t, 64> out) {
  static const EVP_MD* md = Fetched("SHA3-512");
  Run(md, false, in, out);
}

}  // namespace zelk::mlkem::detail
