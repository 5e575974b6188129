// The Vision reader over an arbitrary stream from the peer, inside a scripted outer layer that
// holds "held" and "rawheld" and has "after direct" waiting on its raw connection. Byte 0: bits
// 0-5 the size of the pieces the stream arrives in (1 + bits), bit 6 small reads (7 bytes)
// instead of large ones, bit 7 puts the expected user id in front of the stream. The rest is
// what the peer sends.
// Checked against a model of the framing: the bytes delivered are the frames' contents in order,
// then what follows a command 1 frame, or the layer's held bytes and the raw connection's after
// a command 2 frame; a wrong user id and an unknown command fail with their errors, a cut frame
// with a read error.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vless/vision/conn.h"
#include "kernel/transport/vless/vision/test_layer.h"

namespace zelk::vision {
namespace {

utils::UUID User() { return *utils::UUID::FromString("b831381d-6324-4d53-ad4f-8cda48b30811"); }

std::string IdText() { return std::string(reinterpret_cast<const char*>(User().Bytes().data()), utils::UUID::kSize); }

constexpr std::string_view kHeld = "held";
constexpr std::string_view kRawHeld = "rawheld";
constexpr std::string_view kAfterDirect = "after direct";

struct Expect {
  std::string data;
  enum class End { kEof, kReadError, kUnknownUser, kUnknownCommand } end = End::kEof;
};

size_t Be16(std::string_view s, size_t at) { return size_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]); }

// What the reader must deliver of the stream.
Expect Model(std::string_view s) {
  Expect e;
  bool first = true;
  for (;;) {
    size_t header = first ? kHeaderLen : kShortHeaderLen;
    if (s.size() < header) {
      // Also a stream that ends between two frames: the framing promised another header.
      e.end = Expect::End::kReadError;
      return e;
    }
    if (first && s.substr(0, utils::UUID::kSize) != IdText()) {
      e.end = Expect::End::kUnknownUser;
      return e;
    }
    std::string_view h = s.substr(header - kShortHeaderLen, kShortHeaderLen);
    uint8_t command = uint8_t(h[0]);
    size_t content = Be16(h, 1), padding = Be16(h, 3);
    s.remove_prefix(header);
    first = false;
    e.data += s.substr(0, content);
    if (s.size() < content + padding) {
      e.end = Expect::End::kReadError;
      return e;
    }
    s.remove_prefix(content + padding);
    switch (command) {
      case CommandPaddingContinue:
        continue;
      case CommandPaddingEnd:
        e.data += s;
        return e;
      case CommandPaddingDirect:
        e.data += std::string(kHeld) + std::string(kRawHeld) + std::string(kAfterDirect);
        return e;
      default:
        e.end = Expect::End::kUnknownCommand;
        return e;
    }
  }
}

void Check(std::string_view stream, size_t piece, size_t read_size) {
  Expect want = Model(stream);
  testing::RunTask([&]() -> netio::Task<void> {
    std::deque<std::string> chunks;
    for (size_t p = 0; p < stream.size(); p += piece) chunks.emplace_back(stream.substr(p, piece));
    auto raw = std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{std::string(kAfterDirect)});
    auto layer = std::make_shared<visiontest::FakeLayer>(std::move(chunks), raw);
    layer->input = kHeld;
    layer->raw_input = kRawHeld;
    auto conn = NewConn(layer, layer, User());
    ZELK_FUZZ_CHECK(conn, "a TLS 1.3 layer takes Vision");
    std::string got;
    std::vector<std::byte> buf(read_size);
    Result<size_t> n = size_t{0};
    // Each read delivers something or fails: a bound on the reads keeps a stuck reader visible.
    for (size_t reads = 0; reads <= stream.size() + 64; ++reads) {
      n = co_await (*conn)->Read(buf);
      if (!n) break;
      ZELK_FUZZ_CHECK(*n > 0, "a read delivers bytes or fails");
      got += net::testconn::AsString(std::span(buf).first(*n));
    }
    ZELK_FUZZ_CHECK(!n, "the reader comes to an end");
    ZELK_FUZZ_CHECK(got == want.data, "the delivered bytes are the model's");
    const std::string message = n.error().Message();
    switch (want.end) {
      case Expect::End::kEof:
        ZELK_FUZZ_CHECK(n.error().Is(ErrorKind::kEof), "a stream after its framing ends with EOF");
        break;
      case Expect::End::kReadError:
        break;
      case Expect::End::kUnknownUser:
        ZELK_FUZZ_CHECK(message.starts_with("XTLS Vision server responded unknown UUID: "), "a stranger's id fails");
        break;
      case Expect::End::kUnknownCommand:
        ZELK_FUZZ_CHECK(message.starts_with("XTLS Vision read unknown command: "), "an unknown command fails");
        break;
    }
  });
}

}  // namespace
}  // namespace zelk::vision

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool quiet = (zelk::log::SetLevel(zelk::log::LogLevel::Silent), true);
  (void)quiet;
  std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) stream.insert(0, zelk::vision::IdText());
  size_t piece = 1 + size_t(data[0] & 0x3F);
  size_t read_size = (data[0] & 0x40) ? 7 : 4096;
  zelk::vision::Check(stream, piece, read_size);
  return 0;
}
