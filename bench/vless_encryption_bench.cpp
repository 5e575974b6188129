// Throughput of the VLESS encryption record layer over loopback against plain TCP in the same
// run: a sender writes 64 MiB in 256 KiB writes to a receiver, once over a bare TCP pair and
// once through a record connection at each end (AES-256-GCM or ChaCha20-Poly1305, with or
// without header masking). Both ends share one I/O thread.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/vless/encryption/common_conn.h"
#include "kernel/transport/vless/encryption/xor_conn.h"

namespace {

namespace asio = boost::asio;
namespace enc = zelk::vless::encryption;
using zelk::netio::ConnPtr;
using zelk::netio::Task;

constexpr size_t kTotal = 64u << 20;

Task<void> Send(ConnPtr c) {
  std::vector<std::byte> chunk(256 * 1024, std::byte{7});
  for (size_t sent = 0; sent < kTotal; sent += chunk.size())
    if (!co_await c->Write(chunk)) break;
  (void)c->Close();
}

Task<void> Receive(ConnPtr c, size_t& received) {
  std::vector<std::byte> buf(256 * 1024);
  while (received < kTotal) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    received += *n;
  }
  (void)c->Close();
}

ConnPtr Keyed(ConnPtr raw, bool sender, bool aes, bool masked) {
  std::array<std::byte, 16> iv{};
  auto c = std::make_shared<enc::CommonConn>(std::move(raw), aes);
  c->UnitedKey.assign(96, std::byte{1});
  auto key = enc::NewAEAD(iv, c->UnitedKey, aes);
  if (sender) {
    c->AEAD = std::move(key);
  } else {
    c->PeerAEAD = std::move(key);
  }
  if (masked) c->WrapXor(enc::NewCTR(c->UnitedKey, iv), enc::NewCTR(c->UnitedKey, iv), 0, 0);
  return c;
}

// mode: 0 plain TCP, 1 AES-256-GCM, 2 ChaCha20-Poly1305, 3 AES-256-GCM with masked headers.
Task<void> Transfer(int mode, size_t& received) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = co_await zelk::testing::TcpPair();
  ConnPtr out = a, in = b;
  if (mode != 0) {
    bool aes = mode != 2, masked = mode == 3;
    out = Keyed(a, true, aes, masked);
    in = Keyed(b, false, aes, masked);
  }
  asio::co_spawn(ex, Send(out), asio::detached);
  co_await Receive(in, received);
}

void BM_Transfer(benchmark::State& state) {
  static const char* const kLabels[] = {"plain tcp", "aes-256-gcm", "chacha20-poly1305", "aes-256-gcm masked"};
  size_t total = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    size_t received = 0;
    asio::co_spawn(io, Transfer(int(state.range(0)), received), asio::detached);
    io.run();
    if (received != kTotal) state.SkipWithError("short transfer");
    total += received;
  }
  state.SetLabel(kLabels[state.range(0)]);
  state.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_Transfer)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
