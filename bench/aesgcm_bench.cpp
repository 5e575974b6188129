// AES-128-GCM sealing of a full TLS 1.3 record (16,384 bytes and the inner content type, five
// bytes of header authenticated) by the VAES key of kernel/common/aesgcm set against OpenSSL's
// EVP interface in the same run, as the record layer used it before. Where the build or CPU
// has no VAES key, only OpenSSL's row runs.
//   build/bench/aesgcm_bench
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include <openssl/evp.h>

#include "kernel/common/aesgcm/aesgcm.h"

namespace {

constexpr size_t kRecord = 16384;
constexpr std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::array<uint8_t, 12> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
constexpr std::array<uint8_t, 5> kHeader = {23, 3, 3, 0x40, 0x11};
constexpr uint8_t kInnerType = 23;

void OpenSSLSeal(benchmark::State& state) {
  std::vector<uint8_t> record(kRecord + 1 + zelk::aesgcm::kTagSize, 7);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_128_gcm(), nullptr, kKey.data(), nullptr, 1);
  for (auto _ : state) {
    int n = 0;
    EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, kNonce.data(), 1);
    EVP_CipherUpdate(c, nullptr, &n, kHeader.data(), int(kHeader.size()));
    EVP_CipherUpdate(c, record.data(), &n, record.data(), int(kRecord));
    EVP_CipherUpdate(c, record.data() + kRecord, &n, &kInnerType, 1);
    EVP_CipherFinal_ex(c, record.data() + kRecord + 1, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(zelk::aesgcm::kTagSize), record.data() + kRecord + 1);
    benchmark::DoNotOptimize(record.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
}
BENCHMARK(OpenSSLSeal);

void VaesSeal(benchmark::State& state) {
  auto key = zelk::aesgcm::Key::New(kKey);
  if (!key) {
    state.SkipWithError("no VAES and AVX-512 AES-GCM on this build or CPU");
    return;
  }
  std::vector<uint8_t> record(kRecord + 1 + zelk::aesgcm::kTagSize, 7);
  for (auto _ : state) {
    key->Seal(kNonce, kHeader, std::span<const uint8_t>(record.data(), kRecord), record.data(),
              std::span<const uint8_t>(&kInnerType, 1), record.data() + kRecord + 1);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
}
BENCHMARK(VaesSeal);

}  // namespace

BENCHMARK_MAIN();
