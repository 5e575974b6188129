// What a client without the key sends the Sudoku inbound, served as the inbound serves an
// accepted connection: HTTP-mask triage, handshake, fallback. Byte 0 picks the mask mode (low
// two bits: legacy, off, ws, stream), whether a fallback is set (bit 2) and the piece size
// (the rest); the input follows. Nothing may reach the tunnel but the fallback; what reaches it
// is the input, unchanged; and outside the tunnel modes the inbound writes no byte back.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/listener/sudoku/serve.h"

namespace zelk::listener::sudoku {
namespace {

using net::testconn::AsString;
using net::testconn::ScriptConn;

// Takes what reaches it to the end, as an origin that never answers.
class SinkTunnel final : public api::Tunnel {
 public:
  netio::Task<void> HandleTCPConn(netio::ConnPtr conn, api::MetadataPtr metadata) override {
    std::string got;
    std::array<std::byte, 4096> b{};
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) break;
      got += AsString(std::span(b).first(*n));
    }
    (void)conn->Close();
    std::lock_guard lock(mu);
    targets.push_back(metadata->RemoteAddress());
    received.push_back(std::move(got));
  }
  void HandleUDPPacket(api::UDPPacketPtr packet, api::MetadataPtr) override {
    packets++;
    packet->Drop();
  }
  api::NatTablePtr NatTable() override { return nullptr; }

  std::mutex mu;
  std::vector<std::string> targets, received;
  int packets = 0;
};

StatePtr NewState(int mode, bool fallback, std::shared_ptr<SinkTunnel> tunnel, const boost::asio::any_io_executor& ex) {
  static const auto tables =
      *proto::NewServerTablesWithCustomPatterns(proto::ServerAEADSeed("fuzz key"), "prefer_entropy", "", {});
  auto st = std::make_shared<ServeState>();
  st->protoConf.Key = "fuzz key";
  st->protoConf.Table = tables.front();
  st->protoConf.HandshakeTimeoutSeconds = 1;
  st->protoConf.DisableHTTPMask = mode == 1;
  st->protoConf.HTTPMaskMode = mode == 2 ? "ws" : mode == 3 ? "stream" : "legacy";
  st->protoConf.HTTPMaskPathRoot = "edge";
  if (fallback) st->fallback = "127.0.0.1:8080";
  st->tunnelSrv = std::make_unique<proto::HTTPMaskTunnelServer>(&st->protoConf, fallback);
  st->handler = sing::ListenerHandler::New({tunnel, api::Type::Sudoku, {}});
  st->tunnel = std::move(tunnel);
  st->additions = zelk::listener::inbound::DefaultAdditions("SUDOKU");
  st->ex = ex;
  return st;
}

}  // namespace
}  // namespace zelk::listener::sudoku

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::listener::sudoku;
  if (size < 1 || size > 20000) return 0;
  static const bool quiet = [] {
    zelk::log::SetLevel(zelk::log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  const int mode = data[0] & 3;
  const bool fallback = (data[0] & 4) != 0;
  const size_t piece = 1 + (data[0] >> 3) * 13;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::deque<std::string> pieces;
  for (size_t p = 0; p < in.size(); p += piece) pieces.push_back(in.substr(p, piece));
  auto tunnel = std::make_shared<SinkTunnel>();
  auto client = std::make_shared<ScriptConn>(std::move(pieces));
  zelk::testing::RunTask([&]() -> zelk::netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto st = NewState(mode, fallback, tunnel, ex);
    co_await ServeConn(st, client);
    st->tunnelSrv->Close();
  });
  ZELK_FUZZ_CHECK(tunnel->packets == 0, "a stranger's datagram reached the tunnel");
  ZELK_FUZZ_CHECK(tunnel->received.size() <= 1, "one client reached the tunnel twice");
  if (!tunnel->received.empty()) {
    ZELK_FUZZ_CHECK(fallback, "a stranger reached the tunnel without a fallback");
    ZELK_FUZZ_CHECK(tunnel->targets.front() == "127.0.0.1:8080", "the stranger went elsewhere than the fallback");
    ZELK_FUZZ_CHECK(tunnel->received.front() == in, "the fallback saw other bytes than the client sent");
  }
  if (mode < 2) ZELK_FUZZ_CHECK(client->written.empty(), "the inbound answered a stranger");
  return 0;
}
