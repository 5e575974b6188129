// The mekya bundle readers over what a hostile peer sends as a request or response body.
// Input: byte 0 seeds how the streamed copy of the body is cut into reads; the rest is the
// body. Checked: walking the body whole and reading it as a stream yield the same datagrams
// and end the same way, a clean end consumed every byte, a cut is reported only where a
// bundle really is incomplete, and writing the datagrams again gives back the bytes read.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mekya/bundle.h"

namespace {

using namespace zelk;

std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t seed = data[0];
  const std::span<const std::byte> body(reinterpret_cast<const std::byte*>(data) + 1, size - 1);

  std::vector<std::string> datagrams;
  std::string again;
  bool cut = false;
  mekya::BundleReader reader(body);
  for (;;) {
    auto d = reader.Next();
    if (!d) {
      ZELK_FUZZ_CHECK(d.error().Message() == "unexpected EOF", "a cut is the only failure");
      cut = true;
      break;
    }
    if (!*d) break;
    ZELK_FUZZ_CHECK((*d)->size() <= mekya::kMaxBundlePayload, "a datagram fits a bundle");
    datagrams.push_back(Text(**d));
    ZELK_FUZZ_CHECK(bool(mekya::AppendBundle(again, **d)), "a datagram read is written again");
  }
  ZELK_FUZZ_CHECK(again == Text(body.first(again.size())), "the datagrams give back the bytes read");
  if (!cut) {
    ZELK_FUZZ_CHECK(again.size() == body.size(), "a clean end consumed the body");
  } else {
    const auto rest = body.subspan(again.size());
    ZELK_FUZZ_CHECK(rest.size() < 2 || rest.size() - 2 < ((size_t(rest[0]) << 8) | size_t(rest[1])),
                    "a cut only where a bundle is incomplete");
  }

  std::deque<std::string> chunks;
  for (size_t pos = 0, i = 0; pos < body.size(); ++i) {
    const size_t n = std::min(body.size() - pos, size_t(1 + (seed * 31 + i * 17) % 97));
    chunks.push_back(Text(body.subspan(pos, n)));
    pos += n;
  }
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    net::testconn::ScriptConn stream(std::move(chunks));
    size_t index = 0;
    for (;;) {
      auto b = co_await mekya::ReadBundle(stream);
      if (!b) {
        const bool streamCut = b.error().Message() == "unexpected EOF";
        ZELK_FUZZ_CHECK(streamCut || b.error().Message() == "EOF", "a stream ends or is cut");
        ZELK_FUZZ_CHECK(streamCut == cut, "the stream ends as the body does");
        break;
      }
      ZELK_FUZZ_CHECK(index < datagrams.size() && Text(b->Bytes()) == datagrams[index], "the same datagrams");
      ++index;
    }
    ZELK_FUZZ_CHECK(index == datagrams.size(), "as many datagrams");
  });
  return 0;
}
