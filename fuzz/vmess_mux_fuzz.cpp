// What a VMess multiplexing client sends the server: frames (sessions opened, fed, ended,
// kept alive, or malformed), cut into pieces of the size byte 0 sets. Every stream session's
// handler reads its stream to the end and every datagram session's handler its datagrams.
// Checked: serving ends (no session outlives its carrier), no handler starts without a New
// frame, and the handlers read no more bytes than the frames carried.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vmess/codec/mux_server.h"

namespace zelk::vmess::codec {
namespace {

void Run(size_t piece, std::string_view in) {
  std::deque<std::string> pieces;
  for (size_t p = 0; p < in.size(); p += piece) pieces.emplace_back(in.substr(p, piece));
  auto carrier = std::make_shared<net::testconn::ScriptConn>(std::move(pieces));
  size_t started = 0, read = 0;
  MuxHandlers handlers;
  handlers.stream = [&](netio::ConnPtr stream, netio::Addr) -> netio::Task<void> {
    ++started;
    read += (co_await net::testconn::ReadAll(*stream)).size();
    (void)stream->Close();
  };
  handlers.packets = [&](packet::EnhancePacketConnPtr flow, netio::Addr) -> netio::Task<void> {
    ++started;
    for (;;) {
      auto d = co_await flow->WaitReadFrom();
      if (!d) break;
      read += d->data.IsNull() ? 0 : d->data.Len();
    }
    (void)flow->Close();
  };
  zelk::testing::RunTask([&]() -> netio::Task<void> { (void)co_await ServeMux(carrier, handlers); });
  ZELK_FUZZ_CHECK(carrier->closed, "the carrier is closed when serving ends");
  // A New frame is at least 2 + 8 bytes; a session's data cannot exceed the input.
  ZELK_FUZZ_CHECK(started * 10 <= in.size(), "no handler starts without a New frame");
  ZELK_FUZZ_CHECK(read <= in.size(), "the handlers read no more than the frames carried");
}

}  // namespace
}  // namespace zelk::vmess::codec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zelk::vmess::codec::Run(size_t(data[0] % 61) + 1,
                          std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
