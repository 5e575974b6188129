// The Sudoku transport beside plain Shadowsocks, in one process on one thread over loopback:
//   SudokuStream/mode: 16 MiB written and echoed back through the sudoku outbound, our Sudoku
//     server and an echo origin; mode 0 the default entropy tables with the pure downlink, 1
//     ASCII tables with the packed downlink (both with padding 10-30 % and ChaCha20-Poly1305);
//     tunnel 0 directly over TCP, 1 in the HTTP tunnel's WebSocket mode (early handshake in the
//     upgrade), 2 its stream mode and 3 its poll mode (separate pulls and uploads, the
//     handshake in the authorisation).
//   SSAES128GCMStream: the same bytes through the Shadowsocks aes-128-gcm stream both ways,
//     relayed to the same echo origin.
//   Both report "cpu_s_per_GiB": the process's CPU seconds per GiB carried (each byte crosses
//   the carrier twice, up and down). The ratio of the two is the cost of the disguise.
//   GridEncode/GridDecode/PackedEncode/PackedDecode: the codecs alone, in memory, on 64 KiB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench/echo_through.h"
#include "bench/proc_usage.h"
#include "kernel/adapter/outbound/sudoku/sudoku.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/sudoku/obfs/sudoku/codec.h"
#include "kernel/transport/sudoku/obfs/sudoku/packed.h"
#include "kernel/transport/sudoku/test_server.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;

constexpr size_t kStreamTotal = 16u << 20;

netio::Task<void> EchoServer(std::shared_ptr<netio::TcpListener> l) {
  for (;;) {
    auto a = co_await l->Accept();
    if (!a) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, zelk::testing::Echo(a->conn), asio::detached);
  }
}

void ReportCpu(benchmark::State& state, double cpu) {
  const double gib = double(state.iterations()) * double(kStreamTotal) / double(1u << 30);
  state.counters["cpu_s_per_GiB"] = gib > 0 ? cpu / gib : 0;
  state.SetBytesProcessed(int64_t(state.iterations() * kStreamTotal));
}

void BM_SudokuStream(benchmark::State& state) {
  const bool packed = state.range(0) == 1;
  static const char* kTunnel[] = {"legacy", "ws", "stream", "poll"};
  const std::string mode = kTunnel[state.range(1)];
  const std::string tableType = packed ? "prefer_ascii" : "prefer_entropy";
  sudoku::testing::TestServer server;
  server.cfg = sudoku::testing::ServerConfig("bench key", tableType);
  server.cfg.EnablePureDownlink = !packed;
  server.cfg.HTTPMaskMode = mode;
  double cpu = 0;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto echo = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(ex, EchoServer(echo), asio::detached);
    const int port = server.Start(ex);
    outbound::SudokuOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Key = "bench key";
    o.TableType = tableType;
    o.EnablePureDownlink = !packed;
    o.HTTPMaskMode = mode;
    auto s = *outbound::NewSudoku(std::move(o));
    auto md = std::make_shared<api::Metadata>();
    md->DstIP = asio::ip::make_address("127.0.0.1");
    md->DstPort = echo->LocalAddr().port;
    const double before = bench::ProcessCpuSeconds(::getpid());
    for (auto _ : state) {
      auto c = co_await s->DialContext(Context::Background(), md);
      if (!c) break;
      co_await bench::EchoThrough(*c, kStreamTotal);
      (void)(*c)->Close();
    }
    cpu = bench::ProcessCpuSeconds(::getpid()) - before;
    server.Close();  // ends the tunnel's sessions too: their reapers would hold the loop
    (void)echo->Close();
  });
  ReportCpu(state, cpu);
}
BENCHMARK(BM_SudokuStream)
    ->ArgNames({"packed", "tunnel"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The Shadowsocks half relays what it decrypts to the same echo origin, so both paths carry
// the bytes over two loopback hops: the disguised one and a plain one.
netio::Task<void> SSRelay(netio::ConnPtr ss, netio::Addr origin) {
  auto o = co_await netio::DialTCP(origin);
  if (!o) co_return;
  co_await net::Relay(ss, *o);
}

void BM_SSAES128GCMStream(benchmark::State& state) {
  auto cipher = *shadowsocks::core::PickCipher("aes-128-gcm", {}, "bench");
  double cpu = 0;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto echo = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(ex, EchoServer(echo), asio::detached);
    const double before = bench::ProcessCpuSeconds(::getpid());
    for (auto _ : state) {
      auto [a, b] = co_await zelk::testing::TcpPair();
      asio::co_spawn(ex, SSRelay(cipher->StreamConn(b), echo->LocalAddr()), asio::detached);
      auto c = cipher->StreamConn(a);
      co_await bench::EchoThrough(c, kStreamTotal);
      (void)c->Close();
    }
    cpu = bench::ProcessCpuSeconds(::getpid()) - before;
    (void)echo->Close();
  });
  ReportCpu(state, cpu);
}
BENCHMARK(BM_SSAES128GCMStream)->Unit(benchmark::kMillisecond)->UseRealTime();

const sudoku::TablePtr& Table(bool ascii) {
  static sudoku::TablePtr e = *sudoku::NewTableWithCustom("bench", "prefer_entropy", "");
  static sudoku::TablePtr a = *sudoku::NewTableWithCustom("bench", "prefer_ascii", "");
  return ascii ? a : e;
}

std::vector<std::byte> Payload() {
  std::vector<std::byte> p(64 * 1024);
  for (size_t i = 0; i < p.size(); ++i) p[i] = std::byte(i * 131 + 7);
  return p;
}

void BM_GridEncode(benchmark::State& state) {
  const auto p = Payload();
  sudoku::SudokuRand rng(1);
  const uint64_t threshold = sudoku::pickPaddingThreshold(&rng, 10, 30);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    sudoku::encodeSudokuPayload(out, *Table(state.range(0) == 1), rng, threshold, p);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * p.size()));
}
BENCHMARK(BM_GridEncode)->ArgName("ascii")->Arg(0)->Arg(1);

std::string Wire(bool packed, bool ascii) {
  return zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto sink = std::make_shared<net::testconn::ScriptConn>();
    const auto p = Payload();
    if (packed) {
      auto c = std::make_shared<sudoku::PackedConn>(sink, Table(ascii), 10, 30);
      for (size_t i = 0; i < p.size(); i += 16384) (void)co_await c->Write(std::span(p).subspan(i, 16384));
    } else {
      (void)co_await sudoku::NewConn(sink, Table(ascii), 10, 30, false)->Write(p);
    }
    co_return sink->written;
  });
}

void Decode(benchmark::State& state, bool packed) {
  const bool ascii = state.range(0) == 1;
  const std::string wire = Wire(packed, ascii);
  std::vector<std::byte> buf(64 * 1024);
  for (auto _ : state) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto src = std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{wire});
      netio::ConnPtr c = packed ? netio::ConnPtr(std::make_shared<sudoku::PackedConn>(src, Table(ascii), 0, 0))
                                : netio::ConnPtr(sudoku::NewConn(src, Table(ascii), 0, 0, false));
      while (co_await c->Read(buf)) {
      }
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations() * 64 * 1024));
}
void BM_GridDecode(benchmark::State& state) { Decode(state, false); }
void BM_PackedDecode(benchmark::State& state) { Decode(state, true); }
BENCHMARK(BM_GridDecode)->ArgName("ascii")->Arg(0)->Arg(1);
BENCHMARK(BM_PackedDecode)->ArgName("ascii")->Arg(0)->Arg(1);

void BM_PackedEncode(benchmark::State& state) {
  const auto p = Payload();
  auto sink = std::make_shared<net::testconn::ScriptConn>();
  sudoku::PackedConn c(sink, Table(state.range(0) == 1), 10, 30);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    c.Encode(out, p);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * p.size()));
}
BENCHMARK(BM_PackedEncode)->ArgName("ascii")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
