// What an AnyTLS client sends a server: the preamble, then session frames, read by the
// preamble parser and a server session whose streams echo. Byte 0 sets the size of the
// stream's pieces. Checked: the preamble is accepted exactly when the bytes hold the digest,
// the length and that much padding; the server only ever writes whole frames of its own
// commands, and the session ends when its input does.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/anytls/frame.h"
#include "kernel/transport/anytls/server.h"
#include "kernel/transport/anytls/session.h"

namespace zelk::anytls {
namespace {

netio::Task<void> Echo(StreamPtr s) {
  std::array<std::byte, 512> b;
  for (;;) {
    auto n = co_await s->Read(b);
    if (!n || !co_await s->Write(std::span(b).first(*n))) break;
    (void)co_await s->HandshakeSuccess();
  }
  (void)s->Close();
}

void CheckWritten(std::string_view w) {
  while (!w.empty()) {
    ZELK_FUZZ_CHECK(w.size() >= kHeaderSize, "written frames are whole");
    RawHeader h;
    std::memcpy(h.b.data(), w.data(), kHeaderSize);
    const uint8_t cmd = h.Cmd();
    ZELK_FUZZ_CHECK(cmd == kStreamData || cmd == kStreamClose || cmd == kAlert || cmd == kPaddingSchemeUpdate ||
                        cmd == kStreamOpenResult || cmd == kHeartbeatResponse || cmd == kServerSettings,
                    "a server writes its own commands only");
    const size_t n = HasPayload(cmd) ? h.Length() : 0;
    ZELK_FUZZ_CHECK(w.size() >= kHeaderSize + n, "written payloads are whole");
    w.remove_prefix(kHeaderSize + n);
  }
}

void Run(size_t piece, std::string_view in) {
  const auto preamble = ParsePreamble(std::as_bytes(std::span(in.data(), in.size())));
  const bool fits = in.size() >= 34 && in.size() >= 34 + (size_t(uint8_t(in[32])) << 8 | uint8_t(in[33]));
  ZELK_FUZZ_CHECK(preamble.has_value() == fits, "the preamble is accepted when it is whole");
  const std::string_view frames = preamble ? in.substr(preamble->length) : in;
  std::deque<std::string> pieces;
  for (size_t p = 0; p < frames.size(); p += piece) pieces.emplace_back(frames.substr(p, piece));
  auto conn = std::make_shared<net::testconn::ScriptConn>(std::move(pieces));
  bool ended = false;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto padding = std::make_shared<PaddingRef>();
    padding->Store(DefaultPadding());
    auto session = Session::NewServer(
        conn, padding, [](StreamPtr s) { return Echo(std::move(s)); }, co_await boost::asio::this_coro::executor);
    co_await session->Run();
    ended = session->IsClosed();
  });
  ZELK_FUZZ_CHECK(ended, "the session ends with its input");
  CheckWritten(conn->written);
}

}  // namespace
}  // namespace zelk::anytls

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zelk::anytls::Run(size_t(data[0] % 97) + 1, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
