// Dial and close one TCP connection to a loopback listener: through the DIRECT outbound
// (metadata, dialer options, the outbound dialer, the chain-keeping wrapper and the loopback
// detector's bookkeeping) set against a plain connect of the same socket. Each iteration also
// accepts and closes the server side, the same in all. The outbound dialer alone (what DIRECT
// dials through) is measured too, to tell DIRECT's own share from the dialer's.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outbound/direct.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/component/dialer/dialer.h"

namespace {

namespace asio = boost::asio;
using zelk::netio::Task;

enum Mode { kPlain, kDialer, kDirect };

Task<void> Loop(benchmark::State& state, Mode mode) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const zelk::netio::Addr at = zelk::netio::ToAddr(acceptor.local_endpoint());
  auto direct = zelk::outbound::NewDirect();
  for (auto _ : state) {
    zelk::netio::ConnPtr c;
    if (mode == kPlain) {
      auto r = co_await zelk::netio::DialTCP(at);
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        break;
      }
      c = std::move(*r);
    } else if (mode == kDialer) {
      auto r = co_await zelk::dialer::DialContext(zelk::Context::Background(), "tcp", at.String());
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        break;
      }
      c = std::move(*r);
    } else {
      auto md = std::make_shared<zelk::api::Metadata>();
      md->DstIP = *at.ip;
      md->DstPort = at.port;
      auto r = co_await direct->DialContext(zelk::Context::Background(), md);
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        break;
      }
      c = std::move(*r);
    }
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // The server side closes first and keeps the TIME_WAIT, so the client's ephemeral ports
    // are not used up over a long run.
    if (!ec) s.close();
    (void)c->Close();
  }
}

void Run(benchmark::State& state, Mode mode) {
  asio::io_context io;
  asio::co_spawn(io, Loop(state, mode), asio::detached);
  io.run();
}

void BM_DialClosePlain(benchmark::State& state) { Run(state, kPlain); }
void BM_DialCloseDialer(benchmark::State& state) { Run(state, kDialer); }
void BM_DialCloseDirect(benchmark::State& state) { Run(state, kDirect); }

BENCHMARK(BM_DialClosePlain)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DialCloseDialer)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DialCloseDirect)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
