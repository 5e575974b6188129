// The gun message reader over an arbitrary body. Input: byte 0 gives the chunk size the body
// arrives in (1..256) and, with the next byte, the size of each read (1..65536); the rest is
// the body. Checked: the payload bytes the reads return and the error they end with are
// exactly what a plain model of the framing names (every header's varint is the length; a
// body that ends before or inside the six fixed bytes or inside a payload ends as EOF; a
// varint that is cut, longer than ten bytes or beyond 64 bits is "invalid length"). Also:
// every header written for a length reads back as that length.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/gun/conn.h"

namespace {

// Payload bytes and the final error, read by hand.
std::string Model(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    if (s.size() - pos < zelk::gun::kFixedHeader) return out + "|EOF";
    pos += zelk::gun::kFixedHeader;
    uint64_t len = 0;
    size_t i = 0;
    for (;; ++i) {
      if (pos + i == s.size() || i == 10) return out + "|invalid length";
      auto b = uint8_t(s[pos + i]);
      if (i == 9 && b > 1) return out + "|invalid length";
      len |= uint64_t(b & 0x7f) << (7 * i);
      if (b < 0x80) break;
    }
    pos += i + 1;
    size_t take = size_t(std::min<uint64_t>(len, s.size() - pos));
    out.append(s.substr(pos, take));
    pos += take;
    if (take < len) return out + "|EOF";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk;
  if (size < 2) return 0;
  size_t chunk = size_t(data[0]) + 1;
  size_t read_size = (size_t(data[1]) << 8 | data[0]) + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  // Header round trip for a length taken from the input.
  uint64_t n = 0;
  for (size_t i = 0; i < std::min<size_t>(8, body.size()); ++i) n = n << 8 | uint8_t(body[i]);
  std::byte header[gun::kFrontHeadroom];
  size_t len = gun::PutFrameHeader(header, n);
  ZELK_FUZZ_CHECK(len == gun::FrameHeaderLen(n), "the header is as long as announced");
  auto v = gun::ReadUVariant(std::span(header).subspan(gun::kFixedHeader, len - gun::kFixedHeader));
  ZELK_FUZZ_CHECK(v.status == gun::Varint::Status::kOk && v.value == n && v.size == len - gun::kFixedHeader,
                  "a written header reads back");

  std::deque<std::string> chunks;
  for (size_t pos = 0; pos < body.size(); pos += chunk) chunks.emplace_back(body.substr(pos, chunk));
  auto conn = std::make_shared<gun::Conn>(std::make_shared<net::testconn::ScriptConn>(std::move(chunks)));
  std::string got;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(read_size);
    for (;;) {
      auto r = co_await conn->Read(b);
      if (!r) {
        got += "|" + r.error().Message();
        co_return;
      }
      ZELK_FUZZ_CHECK(*r > 0 && *r <= b.size(), "a read returns some bytes");
      got.append(reinterpret_cast<const char*>(b.data()), *r);
    }
  });
  auto want = Model(body);
  if (got != want) {
    std::fprintf(stderr, "got %zu bytes %s, want %zu bytes %s\n", got.size(), got.substr(got.rfind('|')).c_str(),
                 want.size(), want.substr(want.rfind('|')).c_str());
    ZELK_FUZZ_CHECK(false, "the reads give what the model says");
  }
  return 0;
}
