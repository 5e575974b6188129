// What an HTTP/3 client writes on a TrustTunnel request stream, read by the server's stream:
// the request head, then the body. Byte 0 sets the size of the pieces the stream delivers and
// of the reads. Checked against a reading of the whole input at once: the body read is a
// prefix of the DATA payloads before the first trailers, and all of them once the body ended
// cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/quic/http3/frame.h"
#include "kernel/transport/quic/http3/frame_reader.h"
#include "kernel/transport/trusttunnel/h3_stream.h"

namespace zelk::trusttunnel {
namespace {

namespace wire = quic::wire;

// The DATA payloads after the first HEADERS, up to the trailers or the last whole frame.
std::string WholeBody(std::string_view in) {
  auto bytes = wire::ByteView(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  std::string body;
  bool head = false;
  size_t at = 0;
  while (auto h = quic::http3::ParseFrameHead(bytes.subspan(at))) {
    if (h->length > bytes.size() - at - h->size) {
      // A DATA frame cut short still gave what it carried.
      if (head && h->type == quic::http3::frame::kData) body += in.substr(at + h->size);
      break;
    }
    const auto payload = in.substr(at + h->size, size_t(h->length));
    at += h->size + size_t(h->length);
    if (h->type == quic::http3::frame::kHeaders) {
      if (head) break;
      head = true;
    } else if (head && h->type == quic::http3::frame::kData) {
      body += payload;
    }
  }
  return body;
}

void Run(size_t piece, std::string_view in) {
  std::deque<std::string> pieces;
  for (size_t p = 0; p < in.size(); p += piece) pieces.emplace_back(in.substr(p, piece));
  auto stream = std::make_shared<H3Stream>(std::make_shared<net::testconn::ScriptConn>(std::move(pieces)));
  std::string body;
  bool head = false, clean = false;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto h = co_await stream->ReadHead();
    if (!h) co_return;
    head = true;
    std::string buf(piece, '\0');
    for (;;) {
      auto n = co_await stream->Read(std::as_writable_bytes(std::span(buf)));
      if (!n) {
        clean = n.error().Is(ErrorKind::kEof) && n.error().Message() == "EOF";
        co_return;
      }
      ZELK_FUZZ_CHECK(*n > 0 && *n <= buf.size(), "a read returns what fits the buffer");
      body.append(buf, 0, *n);
    }
  });
  if (!head) return;
  const std::string whole = WholeBody(in);
  ZELK_FUZZ_CHECK(whole.starts_with(body), "the body read is what the DATA frames carry");
  if (clean) ZELK_FUZZ_CHECK(body == whole, "a body that ended cleanly is complete");
}

}  // namespace
}  // namespace zelk::trusttunnel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zelk::trusttunnel::Run(size_t(data[0]) % 64 + 1, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
