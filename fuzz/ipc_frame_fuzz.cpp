// The core's IPC frame reader over arbitrary byte streams cut at arbitrary points. Input:
// byte 0 gives how many chunk sizes follow (0..7), each next byte one size (1..256); the
// rest is the stream, delivered in chunks of those sizes in turn (one chunk when none).
// Checked: the frames read and the way the stream ends agree with a plain model of the
// format, and writing the frames read gives back the bytes they were read from.
// The reader allocates a frame's declared length before reading it; inputs declaring a frame
// far longer than the bytes that follow are skipped, as they would only spend the run
// zeroing memory on the path every short frame takes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/frame.h"
#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::core {
namespace {

constexpr size_t kSkipShortBy = size_t{1} << 20;

struct Outcome {
  std::vector<std::string> frames;
  ErrorKind end = ErrorKind::kOther;
  std::string end_message;
  size_t consumed = 0;  // bytes of the complete frames
  bool costly = false;  // declares a frame kSkipShortBy beyond the stream's end
};

// The format read by hand, for comparison.
Outcome FrameModel(std::string_view s) {
  Outcome out;
  size_t pos = 0;
  for (;;) {
    size_t left = s.size() - pos;
    if (left == 0) {
      out.end = ErrorKind::kEof;
      return out;
    }
    if (left < 4) {
      out.end = ErrorKind::kUnexpectedEof;
      return out;
    }
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(s[pos + static_cast<size_t>(i)]);
    if (n > kMaxFrameSize) {
      out.end_message = FrameTooLarge().Message();
      return out;
    }
    left -= 4;
    out.costly = n > left + kSkipShortBy;
    if (n > 0 && left == 0) {
      out.end = ErrorKind::kEof;
      return out;
    }
    if (left < n) {
      out.end = ErrorKind::kUnexpectedEof;
      return out;
    }
    out.frames.emplace_back(s.substr(pos + 4, n));
    pos += 4 + n;
    out.consumed = pos;
  }
}

std::deque<std::string> Chunks(std::string_view stream, const std::vector<size_t>& sizes) {
  std::deque<std::string> chunks;
  for (size_t pos = 0, i = 0; pos < stream.size(); ++i) {
    size_t n = sizes.empty() ? stream.size() : sizes[i % sizes.size()];
    chunks.emplace_back(stream.substr(pos, n));
    pos += chunks.back().size();
  }
  return chunks;
}

Outcome ReadAllFrames(std::deque<std::string> chunks) {
  return testing::RunTask([&]() -> netio::Task<Outcome> {
    net::testconn::ScriptConn conn(std::move(chunks));
    Outcome out;
    for (;;) {
      auto frame = co_await ReadFrame(conn);
      if (!frame) {
        out.end = frame.error().Kind();
        out.end_message = frame.error().Message();
        co_return out;
      }
      out.frames.push_back(std::move(*frame));
    }
  });
}

std::string WriteAllFrames(const std::vector<std::string>& frames) {
  return testing::RunTask([&]() -> netio::Task<std::string> {
    net::testconn::ScriptConn conn;
    for (const auto& f : frames) {
      auto w = co_await WriteFrame(conn, f);
      ZELK_FUZZ_CHECK(!w.error && w.written == 4 + f.size(), "a frame read is written whole");
    }
    co_return conn.written;
  });
}

}  // namespace
}  // namespace zelk::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk::core;
  if (size == 0) return 0;
  size_t count = std::min<size_t>(data[0] % 8, size - 1);
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(size_t{data[1 + i]} + 1);
  std::string_view stream(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

  Outcome want = FrameModel(stream);
  if (want.costly) return 0;
  Outcome got = ReadAllFrames(Chunks(stream, sizes));
  ZELK_FUZZ_CHECK(got.frames == want.frames, "the frames read are the frames sent");
  if (want.end_message.empty()) {
    ZELK_FUZZ_CHECK(got.end == want.end, "the stream ends as its bytes say");
  } else {
    ZELK_FUZZ_CHECK(got.end_message == want.end_message, "an oversized frame is refused");
  }
  ZELK_FUZZ_CHECK(WriteAllFrames(got.frames) == stream.substr(0, want.consumed),
                  "the frames read, written, are the bytes read");
  return 0;
}
