// What a client sends a Sudoku server that runs the HTTP tunnel, read by its triage. Byte 0
// picks the server's mode (low two bits: ws, auto, stream, legacy), whether it has a key (bit
// 2: without one every upgrade is authorised), whether a fallback takes rejected requests (bit
// 3) and the size of the pieces the rest arrives in (high bits). The early-handshake hook is the
// real one, so early data in the query is decoded and processed as a hello.
// Whatever passes through must read back as exactly the input; a rejection without a fallback
// answers an HTTP error and closes; a tunnel's stream is read to its end as WebSocket frames
// or as a full-duplex request body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/sudoku/early_handshake.h"
#include "kernel/transport/sudoku/obfs/httpmask/prebuffered.h"

namespace zelk::sudoku {
namespace {

using net::testconn::ReadAll;
using net::testconn::ScriptConn;

const ProtocolConfig& ServerConfig() {
  static const ProtocolConfig cfg = [] {
    ProtocolConfig c;
    c.Key = "fuzz tunnel key";
    c.Table = (*NewServerTablesWithCustomPatterns(ServerAEADSeed(c.Key), "prefer_entropy", "", {}))[0];
    return c;
  }();
  return cfg;
}

netio::Task<void> Triage(uint8_t pick, std::string in) {
  static const char* modes[4] = {"ws", "auto", "stream", "legacy"};
  const bool keyed = pick & 4, fallback = pick & 8;
  const size_t piece = 1 + (pick >> 4) * 97;
  httpmask::TunnelServerOptions o;
  o.Mode = modes[pick & 3];
  o.PathRoot = "edge";
  o.AuthKey = keyed ? ServerAEADSeed(ServerConfig().Key) : "";
  o.PassThroughOnReject = fallback;
  const auto& cfg = ServerConfig();
  o.EarlyHandshake = NewHTTPMaskServerEarlyHandshake(newHTTPMaskEarlyCodecConfig(cfg, ServerAEADSeed(cfg.Key)),
                                                     cfg.tableCandidates(), nullptr);
  httpmask::TunnelServer ts(o);
  std::deque<std::string> pieces;
  for (size_t p = 0; p < in.size(); p += piece) pieces.push_back(in.substr(p, piece));
  auto c = std::make_shared<ScriptConn>(pieces);
  auto h = co_await ts.HandleConn(c);
  switch (h.result) {
    case httpmask::HandleResult::PassThrough: {
      ZELK_FUZZ_CHECK(h.conn != nullptr, "pass-through without a connection");
      const std::string replay = co_await ReadAll(*h.conn, 517);
      ZELK_FUZZ_CHECK(replay == in, "a pass-through replays exactly what the client sent");
      auto* p = dynamic_cast<httpmask::PreBufferedConn*>(h.conn.get());
      ZELK_FUZZ_CHECK(p != nullptr, "a pass-through replays");
      ZELK_FUZZ_CHECK(!p->IsHTTPMaskRejected() || fallback, "only a fallback takes rejected requests");
      ZELK_FUZZ_CHECK(c->written.empty(), "a pass-through answers nothing");
      break;
    }
    case httpmask::HandleResult::Done:
      if (in.empty()) {
        ZELK_FUZZ_CHECK(h.err.has_value(), "a silent client ends with the read error");
      } else if (!h.err) {
        ZELK_FUZZ_CHECK(c->closed, "an answered request is closed");
        ZELK_FUZZ_CHECK(c->written.empty() || c->written.starts_with("HTTP/1.1 "), "answers are HTTP");
        // With a fallback the one 4xx left is a session upload whose body framing is invalid.
        ZELK_FUZZ_CHECK(!fallback || !c->written.starts_with("HTTP/1.1 4") ||
                            (o.Mode != "ws" && c->written.starts_with("HTTP/1.1 400 ")),
                        "a fallback takes every rejection");
      }
      break;
    case httpmask::HandleResult::Tunnel:
      ZELK_FUZZ_CHECK(h.conn != nullptr, "a tunnel without a stream");
      if (c->written.starts_with("HTTP/1.1 101 ")) {
        (void)co_await ReadAll(*h.conn, 333);  // WebSocket frames
      } else {
        // A session's authorisation (its stream waits for uploads: closed unread) or the
        // stream mode's full-duplex POST (its request body is read to the end).
        ZELK_FUZZ_CHECK(o.Mode == "stream" || o.Mode == "auto", "only the session modes open sessions");
        ZELK_FUZZ_CHECK(c->written.starts_with("HTTP/1.1 200 OK\r\n"), "a session starts with 200");
        if (c->written.find("token=") == std::string::npos) (void)co_await ReadAll(*h.conn, 333);
      }
      (void)h.conn->Close();
      break;
  }
}

}  // namespace
}  // namespace zelk::sudoku

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  zelk::testing::RunTask([&] { return zelk::sudoku::Triage(data[0], std::move(in)); });
  return 0;
}
