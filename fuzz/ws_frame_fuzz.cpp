// The WebSocket frame reader over hostile input. Byte 0: bit 0 picks the side (server: the
// peer's frames are usually masked), the next bits the size of the reads (1..64 bytes); the
// rest is what the peer sends. Checked against a plain reading of the frame layout: the reader
// hands out exactly the payload of the data frames, in order (unmasked), answers each ping
// and the close, and ends with the error the layout names for the first bad or cut frame,
// with the close status, or with the end of the stream.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/net/websocket.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/ws/conn.h"

namespace zelk::ws {
namespace {

struct Model {
  std::string data;
  size_t answers = 0;  // pongs and the close answer
  std::string error;
};

Model Read(std::string_view s) {
  Model m;
  size_t pos = 0;
  auto at = [&](size_t i) { return uint8_t(s[i]); };
  for (;;) {
    if (pos == s.size()) return m.error = "EOF", m;
    if (s.size() - pos < 2) return m.error = "unexpected EOF", m;
    uint8_t op = at(pos) & 0x0F;
    bool masked = at(pos + 1) & 0x80;
    uint8_t code = at(pos + 1) & 0x7F;
    size_t ext = code == 127 ? 8 : code == 126 ? 2 : 0;
    size_t hs = 2 + ext + (masked ? 4 : 0);
    if (s.size() - pos < hs) return m.error = "unexpected EOF", m;
    uint64_t len = code;
    if (ext) {
      len = 0;
      for (size_t i = 0; i < ext; ++i) len = len << 8 | at(pos + 2 + i);
      if (len >> 63) return m.error = "websocket error: frame length out of range", m;
    }
    if (op >= 8 && len > 125) return m.error = "websocket error: control frame payload too long", m;
    uint8_t key[4] = {0, 0, 0, 0};
    if (masked) {
      for (size_t i = 0; i < 4; ++i) key[i] = at(pos + 2 + ext + i);
    }
    pos += hs;
    size_t avail = s.size() - pos;
    size_t take = len < avail ? size_t(len) : avail;
    std::string payload(s.substr(pos, take));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(uint8_t(payload[i]) ^ key[i % 4]);
    pos += take;
    bool data = op <= 2;
    if (data) m.data += payload;
    if (take < len) return m.error = "unexpected EOF", m;
    if (op == 9) ++m.answers;
    if (op == 8) {
      ++m.answers;
      unsigned status = payload.size() >= 2 ? unsigned(uint8_t(payload[0]) << 8 | uint8_t(payload[1])) : 1005;
      return m.error = fmt::format("websocket: closed: status = {}", status), m;
    }
  }
}

}  // namespace
}  // namespace zelk::ws

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk;
  if (size < 1) return 0;
  auto side = (data[0] & 1) ? ws::Side::kServer : ws::Side::kClient;
  size_t chunk = 1 + (data[0] >> 1) % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto model = ws::Read(stream);
  std::deque<std::string> chunks;
  for (size_t i = 0; i < stream.size(); i += chunk) chunks.emplace_back(stream.substr(i, chunk));
  auto raw = std::make_shared<net::testconn::WritesConn>(std::move(chunks));
  std::string got, error;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto conn = std::make_shared<ws::WebsocketConn>(raw, side, co_await boost::asio::this_coro::executor);
    std::vector<std::byte> buf(1 + (data[0] >> 1) % 97);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) {
        error = n.error().Message();
        break;
      }
      ZELK_FUZZ_CHECK(*n > 0 && *n <= buf.size(), "a read hands out 1 to len(p) bytes");
      got += net::testconn::AsString(std::span(buf).first(*n));
    }
  });
  ZELK_FUZZ_CHECK(got == model.data, "the data frames' payload, in order");
  ZELK_FUZZ_CHECK(error == model.error, "the first fault ends reading");
  ZELK_FUZZ_CHECK(raw->writes.size() == model.answers, "one answer per ping and close");
  for (const auto& w : raw->writes) {
    ZELK_FUZZ_CHECK(w.size() >= 2 && (uint8_t(w[1]) & 0x80) == (side == ws::Side::kClient ? 0x80 : 0),
                    "a client masks its answers, a server does not");
  }
  return 0;
}
