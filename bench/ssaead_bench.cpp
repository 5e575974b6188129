// Seal throughput of the Shadowsocks AEAD methods on one record in place, as a
// stream chunk (16,383 bytes) and as a datagram (1,400 bytes), each method against
// aes-128-gcm in the same run. One AEAD per run (one direction's subkey); the nonce advances
// per record as in a stream.
#include <benchmark/benchmark.h>

#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace {

const char* const kMethods[] = {"aes-128-gcm", "rabbit128-poly1305", "aes-128-gcm-siv", "aes-256-gcm-siv",
                                "aegis-128l",  "aegis-256",          "aez-384",         "deoxys-ii-256-128",
                                "lea-128-gcm", "lea-256-gcm",        "ascon128",        "ascon128a"};

zelk::shadowaead::AEADPtr Aead(const char* method) {
  auto c = zelk::shadowsocks::core::PickCipher(method, {}, "bench-password");
  if (!c) return nullptr;
  const auto& m = static_cast<const zelk::shadowsocks::core::AeadCipher&>(**c).Method();
  std::vector<std::byte> salt(m.SaltSize(), std::byte{9});
  auto a = m.Encrypter(salt);
  return a ? std::move(*a) : nullptr;
}

void BM_Seal(benchmark::State& state, const char* method) {
  auto aead = Aead(method);
  if (!aead) {
    state.SkipWithError("method unavailable");
    return;
  }
  std::vector<std::byte> record(size_t(state.range(0)) + zelk::shadowaead::kTagSize, std::byte{1});
  std::array<std::byte, 32> nonce{};
  auto n = std::span(nonce).first(aead->NonceSize());
  for (auto _ : state) {
    aead->Seal(n, record);
    zelk::shadowaead::IncrementNonce(n);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

const bool kRegistered = [] {
  for (const char* m : kMethods) {
    benchmark::RegisterBenchmark((std::string("Seal/") + m).c_str(), BM_Seal, m)->Arg(16383)->Arg(1400);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
