// The added Shadowsocks AEADs (Rabbit with Poly1305, AES-GCM-SIV, AEGIS, AEZ, Deoxys-II,
// LEA-GCM, Ascon) over hostile records. Byte 0 picks the method; the rest is a record to open
// under a fixed subkey and nonce, and also a plaintext to seal. Checked: a record that was not
// sealed here never opens (a forgery would need the tag), the plaintext seals and opens back,
// and the sealed record with any one byte changed (byte 1 picks which) no longer opens.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "kernel/transport/shadowsocks/core/aead/aead.h"

namespace zelk::shadowsocks::core::aead {
namespace {

using Make = Result<shadowaead::CipherPtr> (*)(std::span<const std::byte>);
struct Method {
  Make make;
  size_t key;
};
const Method kMethods[] = {
    {Rabbit128Poly1305, 16}, {AesGcmSiv, 16}, {AesGcmSiv, 32}, {Aegis128L, 16}, {Aegis256, 32}, {Aez384, 48},
    {DeoxysII256, 32},       {LeaGcm, 16},    {LeaGcm, 24},    {LeaGcm, 32},    {Ascon128, 16}, {Ascon128a, 16}};
constexpr size_t kCount = sizeof kMethods / sizeof kMethods[0];

const shadowaead::AEADPtr& Aead(size_t i) {
  static shadowaead::AEADPtr aeads[kCount];
  if (!aeads[i]) {
    auto m = kMethods[i].make(std::vector<std::byte>(kMethods[i].key, std::byte{0x42}));
    auto a = (*m)->Encrypter(std::vector<std::byte>((*m)->SaltSize(), std::byte{0x17}));
    aeads[i] = std::move(*a);
  }
  return aeads[i];
}

}  // namespace
}  // namespace zelk::shadowsocks::core::aead

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::shadowsocks::core::aead;
  if (size < 2) return 0;
  auto& aead = Aead(data[0] % kCount);
  std::vector<std::byte> nonce(aead->NonceSize(), std::byte{3});
  const auto* in = reinterpret_cast<const std::byte*>(data + 2);
  size_t n = size - 2;

  std::vector<std::byte> record(in, in + n);
  ZELK_FUZZ_CHECK(!aead->Open(nonce, record), "a record not sealed here opened");

  std::vector<std::byte> sealed(in, in + n);
  sealed.resize(n + 16);
  aead->Seal(nonce, sealed);
  auto copy = sealed;
  ZELK_FUZZ_CHECK(aead->Open(nonce, copy), "a sealed record did not open");
  ZELK_FUZZ_CHECK(std::equal(copy.begin(), copy.begin() + long(n), in), "opened bytes differ");
  copy = sealed;
  copy[data[1] % copy.size()] ^= std::byte{0x01};
  ZELK_FUZZ_CHECK(!aead->Open(nonce, copy), "a changed record opened");
  return 0;
}
