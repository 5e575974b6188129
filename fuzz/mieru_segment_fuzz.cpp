// What a mieru peer sends. Byte 0 picks the reader (low two bits); the rest is the input.
// 0, server handshake: the input is a client's first bytes. It never opens (no key is known to
// the input) and the server writes nothing back.
// 1, session segments under a known key: nothing of the input may come out as payload; then
// the input is written as data segments and read back unchanged.
// 2, metadata and handshake payloads: whatever decodes re-encodes to the bytes it came from.
// 3, UDP ASSOCIATE frames: every datagram read fits its frame and its SOCKS5 header.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mieru/associate.h"
#include "kernel/transport/mieru/handshake_conn.h"

namespace zelk::mieru {
namespace {

using net::testconn::AsBytes;
using net::testconn::ScriptConn;

std::deque<std::string> Pieces(const std::string& s, size_t n) {
  std::deque<std::string> out;
  for (size_t p = 0; p < s.size(); p += n) out.push_back(s.substr(p, n));
  return out;
}

const WallClock::time_point kNow = WallClock::time_point(std::chrono::seconds(1766000050));

netio::Task<void> Server(std::string in) {
  ServerProfile p;
  p.users = {{"alice", "pass"}, {"bob", "word"}};
  p.now = [] { return kNow; };
  auto src = std::make_shared<ScriptConn>(Pieces(in, 61));
  auto r = co_await ServerOpen(src, p);
  ZELK_FUZZ_CHECK(!r, "random input opened a session");
  ZELK_FUZZ_CHECK(src->written.empty(), "the server answered a stranger");
}

Direction Dir(Suite suite, uint8_t fill) {
  const std::vector<uint8_t> key(32, fill);
  Nonce n{};
  n.fill(fill);
  return Direction{std::move(*BlockCipher::New(suite, key)), n, false};
}

netio::Task<void> Segments(Suite suite, std::string in) {
  auto now = [] { return kNow; };
  // Hostile segments: the input read as a peer's data.
  auto hostile = std::make_shared<Session>(std::make_shared<ScriptConn>(Pieces(in, 53)), true, 1, Dir(suite, 1),
                                           Dir(suite, 2), now, Padding{});
  std::array<std::byte, 512> b{};
  auto n = co_await hostile->Read(b);
  ZELK_FUZZ_CHECK(!n, "a forged segment gave payload");
  // Round trip through a writer and a reader of the same keys.
  auto sink = std::make_shared<ScriptConn>();
  auto writer = std::make_shared<Session>(sink, false, 7, Dir(suite, 3), Dir(suite, 4), now, Padding{20, 20});
  for (size_t p = 0; p < in.size(); p += 1 + uint8_t(in[p]) * 3) {
    (void)co_await writer->Write(AsBytes(std::string_view(in).substr(p, 1 + uint8_t(in[p]) * 3)));
  }
  auto reader = std::make_shared<Session>(std::make_shared<ScriptConn>(Pieces(sink->written, 37)), true, 7,
                                          Dir(suite, 4), Dir(suite, 3), now, Padding{});
  std::string got;
  for (;;) {
    auto r = co_await reader->Read(b);
    if (!r) break;
    got.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  ZELK_FUZZ_CHECK(got == in, "segment round trip");
}

void Payloads(const std::string& in) {
  const auto* d = reinterpret_cast<const uint8_t*>(in.data());
  if (in.size() >= kMetadataSize) {
    auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(d, kMetadataSize));
    if (m) {
      auto again = EncodeMetadata(*m);
      // Decoding keeps every field; only the unused bytes may differ.
      auto m2 = DecodeMetadata(again);
      ZELK_FUZZ_CHECK(m2 && m2->payloadLen == m->payloadLen && m2->suffixLen == m->suffixLen && m2->seq == m->seq &&
                          m2->timestamp == m->timestamp,
                      "metadata re-encodes");
    }
  }
  if (auto r = DecodeRequest(std::span(d, in.size()))) {
    auto enc = EncodeRequest(*r);
    ZELK_FUZZ_CHECK(enc.size() <= in.size() && std::equal(enc.begin(), enc.end(), d), "request re-encodes");
  }
  if (auto r = DecodeResponse(std::span(d, in.size()))) {
    ZELK_FUZZ_CHECK(EncodeResponse(*r) == std::vector<uint8_t>(d, d + in.size()), "response re-encodes");
  }
}

netio::Task<void> Frames(std::string in) {
  auto framed = std::make_shared<FramedPacketConn>(std::make_shared<ScriptConn>(Pieces(in, 29)));
  std::vector<std::byte> buf(70000);
  for (int i = 0; i < 64; ++i) {
    auto r = co_await framed->ReadFrom(buf);
    if (!r) break;
    ZELK_FUZZ_CHECK(r->n + 4 <= in.size(), "datagram inside its frame");
  }
  AssociatePacketConn assoc(std::make_shared<ScriptConn>(Pieces(in, 31)));
  std::array<std::byte, 2048> small{};
  for (int i = 0; i < 64; ++i) {
    auto r = co_await assoc.ReadFrom(small);
    if (!r && !r.error().Is(ErrorKind::kShortBuffer)) break;
    if (r) ZELK_FUZZ_CHECK(r->n <= small.size() && r->from.IsValid(), "datagram with its sender");
  }
}

}  // namespace
}  // namespace zelk::mieru

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::mieru;
  if (size < 1 || size > 20000) return 0;
  static const bool quiet = [] {
    zelk::log::SetLevel(zelk::log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  const uint8_t mode = data[0];
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Suite suite = kAllSuites[((mode >> 2) & 3) % 3];
  switch (mode & 3) {
    case 0:
      zelk::testing::RunTask([&] { return Server(in); });
      break;
    case 1:
      zelk::testing::RunTask([&] { return Segments(suite, in); });
      break;
    case 2:
      Payloads(in);
      break;
    case 3:
      zelk::testing::RunTask([&] { return Frames(in); });
      break;
  }
  return 0;
}
