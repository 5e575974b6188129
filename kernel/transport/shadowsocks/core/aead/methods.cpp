/*
 * Builds the cipher object for each AEAD method from a pre-shared key. Each public function names
 * its accepted key sizes, whether it needs AES instructions, and a maker that turns a key into an
 * AEAD. Method checks the first two and hands the key and the maker to NewMetaCipher.
 */
#include "kernel/transport/shadowsocks/core/aead/aead.h"

#include <algorithm>
#include <initializer_list>

#include "kernel/transport/shadowsocks/core/aead/aegis.h"
#include "kernel/transport/shadowsocks/core/aead/aes_ni.h"
#include "kernel/transport/shadowsocks/core/aead/aez.h"
#include "kernel/transport/shadowsocks/core/aead/ascon.h"
#include "kernel/transport/shadowsocks/core/aead/deoxys.h"
#include "kernel/transport/shadowsocks/core/aead/gcm_siv.h"
#include "kernel/transport/shadowsocks/core/aead/lea_gcm.h"
#include "kernel/transport/shadowsocks/core/aead/rabbit_poly1305.h"

namespace zelk::shadowsocks::core::aead {

bool HaveAesInstructions() {
  // Evaluated once, on the first call. All three features are required, so a processor with only
  // some of them counts as having none.
  static const bool have =
      __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}

namespace methods_detail {

// A method whose keys have one of the given sizes; a key of another size fails with the
// largest of them.
Result<shadowaead::CipherPtr> Method(std::span<const std::byte> psk, std::initializer_list<size_t> sizes,
                                     bool aes_rounds, shadowaead::AeadMaker make) {
  // The size is checked before the processor, so a wrong key reports its size on a machine without
  // AES instructions too.
  if (std::find(sizes.begin(), sizes.end(), psk.size()) == sizes.end())
    return Fail(shadowaead::KeySizeError(std::max(sizes)));
  if (aes_rounds && !HaveAesInstructions()) return Fail(Error("this processor has no AES instructions"));
  return shadowaead::NewMetaCipher(psk, std::move(make));
}

// The constructor function is a template argument, so Make<NewLeaGcm> is itself a plain function
// that fits AeadMaker and wraps the pointer in a Result.
template <shadowaead::AEADPtr (*New)(std::span<const std::byte>)>
Result<shadowaead::AEADPtr> Make(std::span<const std::byte> key) {
  return New(key);
}

}  // namespace methods_detail

using methods_detail::Make;
using methods_detail::Method;

Result<shadowaead::CipherPtr> Rabbit128Poly1305(std::span<const std::byte> psk) {
  return Method(psk, {16}, false, Make<NewRabbitPoly1305>);
}
Result<shadowaead::CipherPtr> AesGcmSiv(std::span<const std::byte> psk) {
  // The key size selects the AES variant. A 24-byte key, for instance, fails with an error naming
  // 32.
  return Method(psk, {16, 32}, true, Make<NewAesGcmSiv>);
}
Result<shadowaead::CipherPtr> Aegis128L(std::span<const std::byte> psk) {
  // NewAegis also needs the variant, which Make can't pass on, so a lambda supplies it.
  return Method(psk, {16}, true, [](std::span<const std::byte> k) -> Result<shadowaead::AEADPtr> {
    return NewAegis(AegisVariant::k128L, k);
  });
}
Result<shadowaead::CipherPtr> Aegis256(std::span<const std::byte> psk) {
  return Method(psk, {32}, true, [](std::span<const std::byte> k) -> Result<shadowaead::AEADPtr> {
    return NewAegis(AegisVariant::k256, k);
  });
}
Result<shadowaead::CipherPtr> Aez384(std::span<const std::byte> psk) {
  return Method(psk, {kAezKeySize}, true, Make<NewAez>);
}
Result<shadowaead::CipherPtr> DeoxysII256(std::span<const std::byte> psk) {
  return Method(psk, {32}, true, Make<NewDeoxysII>);
}
Result<shadowaead::CipherPtr> LeaGcm(std::span<const std::byte> psk) {
  // LEA doesn't use the AES instructions, so this method works on processors without them.
  return Method(psk, {16, 24, 32}, false, Make<NewLeaGcm>);
}
Result<shadowaead::CipherPtr> Ascon128(std::span<const std::byte> psk) {
  return Method(psk, {16}, false, [](std::span<const std::byte> k) -> Result<shadowaead::AEADPtr> {
    return NewAscon(AsconVariant::k128, k);
  });
}
Result<shadowaead::CipherPtr> Ascon128a(std::span<const std::byte> psk) {
  return Method(psk, {16}, false, [](std::span<const std::byte> k) -> Result<shadowaead::AEADPtr> {
    return NewAscon(AsconVariant::k128a, k);
  });
}

}  // namespace zelk::shadowsocks::core::aead
