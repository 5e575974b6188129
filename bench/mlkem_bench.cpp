// ML-KEM-768 key generation, encapsulation and decapsulation set against an X25519 key
// generation plus derivation through OpenSSL's EVP interface in the same run: the classical
// exchange the hybrid TLS share adds ML-KEM to. The last pair compares the whole hybrid
// exchange (client key, server answer, client secret) with the whole X25519 exchange.
//   build/bench/mlkem_bench
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "kernel/common/mlkem/hybrid.h"
#include "kernel/common/mlkem/mlkem.h"

namespace {

namespace mlkem = zelk::mlkem;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey OpenSSLKeyGen() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_keygen(ctx.get(), &key);
  return Pkey(key);
}

std::array<uint8_t, 32> OpenSSLDerive(EVP_PKEY* ours, EVP_PKEY* theirs) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(ours, nullptr));
  std::array<uint8_t, 32> out{};
  std::size_t len = out.size();
  EVP_PKEY_derive_init(ctx.get());
  EVP_PKEY_derive_set_peer(ctx.get(), theirs);
  EVP_PKEY_derive(ctx.get(), out.data(), &len);
  return out;
}

void BM_OpenSSL_X25519_KeyGenDerive(benchmark::State& state) {
  const Pkey peer = OpenSSLKeyGen();
  for (auto _ : state) {
    Pkey key = OpenSSLKeyGen();
    benchmark::DoNotOptimize(OpenSSLDerive(key.get(), peer.get()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSL_X25519_KeyGenDerive);

void BM_MLKEM768_KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::GenerateKey());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MLKEM768_KeyGen);

void BM_MLKEM768_Encaps(benchmark::State& state) {
  const mlkem::KeyPair kp = mlkem::GenerateKey();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::Encapsulate(kp.EncapsulationKey));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MLKEM768_Encaps);

void BM_MLKEM768_Decaps(benchmark::State& state) {
  const mlkem::KeyPair kp = mlkem::GenerateKey();
  const auto enc = *mlkem::Encapsulate(kp.EncapsulationKey);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::Decapsulate(kp.DecapsulationKey, enc.Ciphertext));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MLKEM768_Decaps);

// Both sides of one exchange: two key generations and two derivations.
void BM_OpenSSL_X25519_Exchange(benchmark::State& state) {
  for (auto _ : state) {
    Pkey client = OpenSSLKeyGen();
    Pkey server = OpenSSLKeyGen();
    benchmark::DoNotOptimize(OpenSSLDerive(server.get(), client.get()));
    benchmark::DoNotOptimize(OpenSSLDerive(client.get(), server.get()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSL_X25519_Exchange);

void BM_X25519MLKEM768_Exchange(benchmark::State& state) {
  for (auto _ : state) {
    auto client = mlkem::HybridClientKey::Generate();
    auto server = mlkem::HybridRespond(client.KeyShare());
    benchmark::DoNotOptimize(client.SharedSecret(server->KeyShare));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519MLKEM768_Exchange);

}  // namespace

BENCHMARK_MAIN();
