// The mKCP packet reader and a connection's receive path over what a hostile peer sends.
// Input: byte 0 picks the authenticator and header (bits 0-1: checksum, checksum with the
// wechat-video header, AES-GCM, AES-GCM with the utp header), whether each body is sealed as
// a genuine peer would (bit 2; else the datagram is taken raw) and whether the segments go
// into a connection (bit 3). The rest is datagrams, each a length byte and that many bytes.
// Checked: every segment read from a body re-serializes to exactly the bytes it came from,
// the reader yields the segments a segment-by-segment walk finds, and a connection fed them
// stays within its states and reads no more than its peer sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuzz/check.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mkcp/conn.h"
#include "kernel/transport/mkcp/test_support.h"

namespace {

using namespace zelk;
using namespace zelk::mkcp;

// The segments a plain walk finds in a plaintext, each checked against its bytes.
size_t WalkSegments(std::span<const std::byte> plain, size_t& payload) {
  size_t count = 0;
  while (!plain.empty()) {
    auto s = ReadSegment(plain);
    if (!s) break;
    ZELK_FUZZ_CHECK(s->second <= plain.size() && s->second == ByteSize(s->first), "a segment is as long as it says");
    std::vector<std::byte> again(s->second);
    Serialize(s->first, again);
    ZELK_FUZZ_CHECK(std::equal(again.begin(), again.end(), plain.begin()), "a segment re-serializes to its bytes");
    if (auto* d = std::get_if<DataSegment>(&s->first)) payload += d->payload.Len();
    plain = plain.subspan(s->second);
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  Config cfg;
  if (mode & 2) cfg.Seed = "fuzz";
  if (mode & 1) cfg.Header = (mode & 2) ? "utp" : "wechat-video";
  const bool seal = mode & 4, feed = mode & 8;
  auto security = *NewSecurity(cfg);
  const size_t header = NewPacketHeader(cfg.Header)->Size();
  PacketReader reader(security, header);

  std::vector<std::vector<Segment>> datagrams;
  size_t payload = 0;
  for (size_t pos = 1; pos < size;) {
    const size_t len = std::min<size_t>(data[pos], size - pos - 1);
    std::span<const std::byte> chunk(reinterpret_cast<const std::byte*>(data) + pos + 1, len);
    pos += 1 + len;
    std::vector<std::byte> datagram;
    size_t walked = 0, walked_payload = 0;
    if (seal) {
      // A genuine peer's datagram around the chunk as its plaintext.
      walked = WalkSegments(chunk, walked_payload);
      datagram.resize(header + security->NonceSize());
      datagram.resize(datagram.size() + security->Prefix());
      datagram.insert(datagram.end(), chunk.begin(), chunk.end());
      datagram.resize(datagram.size() + security->Suffix());
      std::vector<std::byte> nonce(security->NonceSize(), std::byte(7));
      std::copy(nonce.begin(), nonce.end(), datagram.begin() + header);
      security->Seal(nonce, std::span(datagram).subspan(header + nonce.size()));
    } else {
      datagram.assign(chunk.begin(), chunk.end());
    }
    auto segments = reader.Read(datagram);
    if (seal) {
      ZELK_FUZZ_CHECK(segments.size() == walked, "the reader finds what the walk finds");
      payload += walked_payload;
    } else {
      for (const auto& s : segments)
        if (auto* d = std::get_if<DataSegment>(&s)) payload += d->payload.Len();
    }
    datagrams.push_back(std::move(segments));
  }
  if (!feed || datagrams.empty()) return 0;

  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto rec = std::make_shared<mkcp::testing::RecordingTransport>();
    auto ex = co_await boost::asio::this_coro::executor;
    const uint16_t conv = datagrams.front().empty() ? 0 : Conversation(datagrams.front().front());
    auto c =
        Conn::New(ex, {}, {}, conv, std::make_unique<PacketWriter>(security, NewPacketHeader(cfg.Header), rec), cfg);
    for (auto& d : datagrams) c->Input(std::move(d));
    // One turn for the flush the segments woke.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    const auto state = int(c->State());
    ZELK_FUZZ_CHECK(state >= 0 && state <= 5, "a known state");
    c->Terminate();
    ZELK_FUZZ_CHECK(c->State() == ConnState::kClosed && rec->closed, "terminated");
    // Delivered bytes stay readable after termination, then the stream ends.
    size_t got = 0;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      got += *n;
    }
    ZELK_FUZZ_CHECK(got <= payload, "a connection reads no more than was sent");
  });
  return 0;
}
