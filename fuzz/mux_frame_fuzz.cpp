// The multiplex sessions' frame readers over arbitrary byte streams. Input: byte 0 picks the
// framing (low two bits: smux, yamux, h2mux, Sudoku) and the chunk size the stream is delivered
// in (the next bits, 1..64 bytes); the rest is what the peer sends. A server session reads it
// while every stream it accepts is read to its end.
// Checked for smux, yamux and Sudoku: every header the session takes is one a plain model of the
// format accepts and encodes back to the same bytes, and the session ends with exactly the
// error the model names for the first bad or cut frame, or with the end of the stream.
// h2mux: the session ends, whatever it was sent.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mux/session.h"

namespace zelk::mux {
namespace {

uint32_t Get(std::string_view s, size_t pos, int n, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    int k = big ? i : n - 1 - i;
    v = v << 8 | uint8_t(s[pos + size_t(k)]);
  }
  return v;
}

// How a session must end on this stream, read by hand.
std::string Model(Framing f, std::string_view s) {
  const size_t hs = f == Framing::kSmux ? 8 : f == Framing::kSudoku ? 9 : 12;
  size_t pos = 0;
  for (;;) {
    if (pos == s.size()) return "mux: session ended: EOF";
    if (s.size() - pos < hs) return "mux: connection ended inside a frame header";
    uint8_t version = uint8_t(s[pos]), type = uint8_t(s[pos + 1]);
    uint32_t payload;
    if (f == Framing::kSudoku) {
      // Type, stream id and length, both big-endian; every type carries its payload.
      type = version;
      payload = Get(s, pos + 5, 4, true);
      if (payload > 256 * 1024) return fmt::format("invalid mux frame length: {}", payload);
      if (type < 1 || type > 4) return fmt::format("unknown mux frame type: {}", type);
    } else if (f == Framing::kSmux) {
      if (version != 1) return fmt::format("smux: invalid protocol version {}", version);
      if (type > 3) return fmt::format("smux: invalid command {}", type);
      payload = type == 2 ? Get(s, pos + 2, 2, false) : 0;
    } else {
      if (version != 0) return fmt::format("yamux: invalid protocol version {}", version);
      if (type > 3) return fmt::format("yamux: invalid message type {}", type);
      payload = type == 0 ? Get(s, pos + 8, 4, true) : 0;
      if (payload > 256 * 1024) return fmt::format("mux: frame payload of {} bytes too large", payload);
    }
    // Round trip of the header.
    auto bytes = std::as_bytes(std::span(s.data() + pos, hs));
    auto h = ParseHeader(f, bytes);
    ZELK_FUZZ_CHECK(h.has_value(), "a header the model accepts parses");
    std::array<std::byte, kMaxHeaderSize> again{};
    EncodeHeader(f, *h, again);
    ZELK_FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), again.begin()), "header encodes back");
    pos += hs;
    if (s.size() - pos < payload) return "mux: connection ended inside a frame";
    pos += payload;
  }
}

netio::Task<void> Drain(netio::ConnPtr stream) {
  std::array<std::byte, 4096> b{};
  while (co_await stream->Read(b)) {
  }
}

}  // namespace
}  // namespace zelk::mux

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk;
  if (size < 1) return 0;
  int which = data[0] & 3;
  size_t chunk = size_t(data[0] >> 2) + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::deque<std::string> chunks;
  for (size_t pos = 0; pos < stream.size(); pos += chunk) chunks.emplace_back(stream.substr(pos, chunk));
  auto conn = std::make_shared<net::testconn::ScriptConn>(std::move(chunks));
  std::optional<Error> end;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto protocol = which == 1 ? mux::Protocol::kYamux : which == 2 ? mux::Protocol::kH2mux : mux::Protocol::kSmux;
    auto session = which == 3 ? Result<mux::SessionPtr>(mux::StartSudokuSession(conn, mux::Role::kServer, ex, {}))
                              : co_await mux::Start(conn, protocol, mux::Role::kServer);
    ZELK_FUZZ_CHECK(session.has_value(), "session starts");
    for (;;) {
      auto s = co_await (*session)->Accept();
      if (!s) break;
      boost::asio::co_spawn(ex, mux::Drain(*s), boost::asio::detached);
    }
    end = (*session)->Err();
  });
  ZELK_FUZZ_CHECK(end.has_value(), "the session ends");
  if (which != 2) {
    auto framing = which == 1 ? mux::Framing::kYamux : which == 3 ? mux::Framing::kSudoku : mux::Framing::kSmux;
    auto want = mux::Model(framing, stream);
    if (end->Message() != want) {
      std::fprintf(stderr, "got %s, want %s\n", end->Message().c_str(), want.c_str());
      ZELK_FUZZ_CHECK(false, "the session ends as the model says");
    }
  }
  return 0;
}
