/*
 * Runs AES-GCM through function tables, one for 16-byte and one for 32-byte keys, filled once
 * after a CPU check. Key::New expands a key with the matching table, and Seal and Open then pass
 * each message through init, update and finalize with a context of their own on the stack. Without
 * the library the same interface is built, but no key can be made.
 */
#include "kernel/common/aesgcm/aesgcm.h"

#include "kernel/common/aesgcm/for_tests.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#ifdef ZELK_HAVE_IPSEC_MB
#include <intel-ipsec-mb.h>
#endif

namespace zelk::aesgcm {

#ifdef ZELK_HAVE_IPSEC_MB
namespace {

// The header holds the key as plain bytes, so these two checks tie that storage to the library's
// struct: it must fit in 1,024 bytes and need no more than the 64-byte alignment of data_.
static_assert(sizeof(gcm_key_data) <= sizeof(std::array<uint8_t, 1024>));
static_assert(alignof(gcm_key_data) <= 64);

// One key length's entry points.
struct Functions {
  aes_gcm_pre_t pre;
  aes_gcm_init_t init;
  // Encrypt and decrypt pointers share a type, so a swapped pair in the table would still compile.
  aes_gcm_enc_dec_update_t enc_update, dec_update;
  aes_gcm_enc_dec_finalize_t enc_finalize, dec_finalize;
};
struct Table {
  Functions narrow, wide;
};

}  // namespace
}  // namespace zelk::aesgcm

// The library's VAES and AVX-512 code, which its manager picks on such CPUs: exported, but not
// in its header. They are called straight, because setting a manager up maps about 3.4 MB of
// the library's code into the process (the set-up of every algorithm's queues) for these few.
extern "C" {
// C linkage leaves the names unmangled, so the linker can find the library's symbols. It also
// means the linker does not check parameter lists, so they must be kept in step with the library
// by hand.
void aes_gcm_pre_128_vaes_avx512(const void*, gcm_key_data*);
void aes_gcm_pre_256_vaes_avx512(const void*, gcm_key_data*);
void aes_gcm_init_128_vaes_avx512(const gcm_key_data*, gcm_context_data*, const uint8_t*, const uint8_t*, uint64_t);
void aes_gcm_init_256_vaes_avx512(const gcm_key_data*, gcm_context_data*, const uint8_t*, const uint8_t*, uint64_t);
void aes_gcm_enc_128_update_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t);
void aes_gcm_enc_256_update_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t);
void aes_gcm_dec_128_update_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t);
void aes_gcm_dec_256_update_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t);
void aes_gcm_enc_128_finalize_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, uint64_t);
void aes_gcm_enc_256_finalize_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, uint64_t);
void aes_gcm_dec_128_finalize_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, uint64_t);
void aes_gcm_dec_256_finalize_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, uint64_t);
}

namespace zelk::aesgcm {
namespace {

// The CPU features the library's own choice of that code asks for; the compiler's check adds
// that the system saves the AVX-512 registers.
std::optional<Table> Load() {
  constexpr uint64_t kNeeded = IMB_FEATURE_VAES | IMB_FEATURE_VPCLMULQDQ | IMB_FEATURE_AVX512_SKX;
  // All the needed bits must be set; having only some of them gives no table.
  if ((imb_get_feature_flags() & kNeeded) != kNeeded || !__builtin_cpu_supports("avx512f")) return std::nullopt;
  // Entries follow the member order of Functions: pre, init, encrypt and decrypt update, encrypt
  // and decrypt finalize.
  return Table{
      {aes_gcm_pre_128_vaes_avx512, aes_gcm_init_128_vaes_avx512, aes_gcm_enc_128_update_vaes_avx512,
       aes_gcm_dec_128_update_vaes_avx512, aes_gcm_enc_128_finalize_vaes_avx512, aes_gcm_dec_128_finalize_vaes_avx512},
      {aes_gcm_pre_256_vaes_avx512, aes_gcm_init_256_vaes_avx512, aes_gcm_enc_256_update_vaes_avx512,
       aes_gcm_dec_256_update_vaes_avx512, aes_gcm_enc_256_finalize_vaes_avx512, aes_gcm_dec_256_finalize_vaes_avx512}};
}

const Table* Loaded() {
  // Initialised once, even when several threads arrive together, and never changed afterwards, so
  // the returned pointer stays valid.
  static const std::optional<Table> table = Load();
  return table ? &*table : nullptr;
}

// Set for good by MakeNoKeysForTests.
std::atomic<bool> no_keys{false};

gcm_key_data* KeyData(std::array<uint8_t, 1024>& a) { return reinterpret_cast<gcm_key_data*>(a.data()); }
const gcm_key_data* KeyData(const std::array<uint8_t, 1024>& a) {
  return reinterpret_cast<const gcm_key_data*>(a.data());
}

}  // namespace

// The test switch only affects this check and so Key::New. Keys made earlier keep working, because
// Seal and Open go to Loaded() directly.
bool Available() { return !no_keys.load(std::memory_order_relaxed) && Loaded() != nullptr; }

void MakeNoKeysForTests() { no_keys.store(true, std::memory_order_relaxed); }

std::unique_ptr<Key> Key::New(std::span<const uint8_t> key) {
  if (!Available() || (key.size() != 16 && key.size() != 32)) return nullptr;
  const Table* t = Loaded();
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Key> k(new Key());
  k->wide_ = key.size() == 32;
  (k->wide_ ? t->wide : t->narrow).pre(key.data(), KeyData(k->data_));
  return k;
}

void Key::Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in,
               uint8_t* out, std::span<const uint8_t> tail, uint8_t* tag) const {
  // Loaded() needs no null check here: a Key exists only if New found a table, and that result
  // never changes.
  const Functions& f = wide_ ? Loaded()->wide : Loaded()->narrow;
  gcm_context_data ctx;
  f.init(KeyData(data_), &ctx, nonce.data(), aad.data(), aad.size());
  if (!in.empty()) f.enc_update(KeyData(data_), &ctx, out, in.data(), in.size());
  // Continues the same message, so the tag covers both parts. With 100 bytes of `in` and a 1-byte
  // tail, the tail's ciphertext lands at out + 100, and `out` needs room for 101 bytes.
  if (!tail.empty()) f.enc_update(KeyData(data_), &ctx, out + in.size(), tail.data(), tail.size());
  f.enc_finalize(KeyData(data_), &ctx, tag, kTagSize);
  // Wipes the message state from the stack; a plain memset just before the return could be
  // optimised away.
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

bool Key::Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in,
               uint8_t* out, const uint8_t* tag) const {
  const Functions& f = wide_ ? Loaded()->wide : Loaded()->narrow;
  gcm_context_data ctx;
  f.init(KeyData(data_), &ctx, nonce.data(), aad.data(), aad.size());
  // Plaintext is written before the tag is known to match, so the caller must look at the result
  // before using `out`.
  if (!in.empty()) f.dec_update(KeyData(data_), &ctx, out, in.data(), in.size());
  uint8_t computed[kTagSize];
  f.dec_finalize(KeyData(data_), &ctx, computed, kTagSize);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  // Compares in constant time, so the timing does not tell how many leading tag bytes were right.
  return CRYPTO_memcmp(computed, tag, kTagSize) == 0;
}

#else

bool Available() { return false; }
void MakeNoKeysForTests() {}
std::unique_ptr<Key> Key::New(std::span<const uint8_t>) { return nullptr; }
// No key is ever made without the library: reaching these is a fault, never a silent no-op.
void Key::Seal(std::span<const uint8_t, kNonceSize>, std::span<const uint8_t>, std::span<const uint8_t>, uint8_t*,
               std::span<const uint8_t>, uint8_t*) const {
  std::abort();
}
bool Key::Open(std::span<const uint8_t, kNonceSize>, std::span<const uint8_t>, std::span<const uint8_t>, uint8_t*,
               const uint8_t*) const {
  std::abort();
}

#endif

// Shared by both builds; wipes the expanded key before its memory is released.
Key::~Key() { OPENSSL_cleanse(data_.data(), data_.size()); }

}  // namespace zelk::aesgcm
