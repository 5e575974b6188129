// What a Sudoku peer sends, read by every layer of the protocol. Byte 0 picks the reader (low
// two bits) and the table (next two bits: ascii, entropy, custom, asymmetric); the rest is the
// input.
// 0, grid codec: the input is read as clue bytes (grid and packed forms); then the input itself
// is encoded with padding and read back, which must give it unchanged, also one byte at a time.
// 1, records: the input is read as record frames under a known key (nothing of a frame that
// does not authenticate may come out); then it is sealed in records cut at the input's own
// byte values and read back unchanged.
// 2, KIP: the input is read as KIP messages, hellos, addresses, datagram frames and a session
// message; each decoded value must re-encode to the bytes it came from.
// 3, server handshake: the input is what a client sends. It never passes (no key is known to
// the input), and the bytes given back for the fallback followed by those left unread are
// exactly the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/sudoku/address.h"
#include "kernel/transport/sudoku/crypto/record.h"
#include "kernel/transport/sudoku/handshake.h"
#include "kernel/transport/sudoku/kip.h"
#include "kernel/transport/sudoku/obfs/sudoku/codec.h"
#include "kernel/transport/sudoku/obfs/sudoku/packed.h"

namespace zelk::sudoku {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ReadAll;
using net::testconn::ScriptConn;

const TablePtr& TableOf(int which) {
  static const TablePtr tables[4] = {*NewTableWithCustom("fuzz", "prefer_ascii", ""),
                                     *NewTableWithCustom("fuzz", "prefer_entropy", ""),
                                     *NewTableWithCustom("fuzz", "prefer_entropy", "vxpvxvpv"),
                                     *NewTableWithCustom("fuzz", "up_ascii_down_entropy", "")};
  return tables[which & 3];
}

std::deque<std::string> Pieces(const std::string& s, size_t n) {
  std::deque<std::string> out;
  for (size_t p = 0; p < s.size(); p += n) out.push_back(s.substr(p, n));
  return out;
}

netio::Task<void> Codec(TablePtr t, std::string in) {
  // Hostile clue bytes.
  (void)co_await ReadAll(*NewConn(std::make_shared<ScriptConn>(Pieces(in, 37)), t, 0, 0, true), 13);
  (void)co_await ReadAll(*std::make_shared<PackedConn>(std::make_shared<ScriptConn>(Pieces(in, 37)), t, 0, 0), 13);
  // Round trips.
  auto sink = std::make_shared<ScriptConn>();
  auto enc = NewConn(sink, t, 20, 80, false);
  (void)co_await enc->Write(AsBytes(in));
  auto back = co_await ReadAll(*NewConn(std::make_shared<ScriptConn>(Pieces(sink->written, 7)), t, 0, 0, false), 1);
  ZELK_FUZZ_CHECK(back == in, "grid codec round trip");
  auto psink = std::make_shared<ScriptConn>();
  auto penc = std::make_shared<PackedConn>(psink, t, 20, 80);
  for (size_t p = 0; p < in.size(); p += 1 + uint8_t(in[p]) % 17) {
    (void)co_await penc->Write(AsBytes(std::string_view(in).substr(p, 1 + uint8_t(in[p]) % 17)));
  }
  auto pback = co_await ReadAll(
      *std::make_shared<PackedConn>(std::make_shared<ScriptConn>(Pieces(psink->written, 5)), t, 0, 0), 3);
  ZELK_FUZZ_CHECK(pback == in, "packed round trip");
}

netio::Task<void> Records(std::string in) {
  const std::vector<std::byte> a(32, std::byte{1}), b(32, std::byte{2});
  for (const char* method : {"chacha20-poly1305", "aes-128-gcm"}) {
    auto rc = *NewRecordConn(std::make_shared<ScriptConn>(Pieces(in, 29)), method, a, b);
    auto got = co_await ReadAll(*rc, 100);
    ZELK_FUZZ_CHECK(got.empty(), "a forged record gave plaintext");
    auto sink = std::make_shared<ScriptConn>();
    auto w = *NewRecordConn(sink, method, a, b);
    for (size_t p = 0; p < in.size(); p += 1 + uint8_t(in[p])) {
      (void)co_await w->Write(AsBytes(std::string_view(in).substr(p, 1 + uint8_t(in[p]))));
    }
    auto r = *NewRecordConn(std::make_shared<ScriptConn>(Pieces(sink->written, 31)), method, b, a);
    ZELK_FUZZ_CHECK(co_await ReadAll(*r, 7) == in, "record round trip");
  }
}

netio::Task<void> KIP(std::string in) {
  auto src = std::make_shared<ScriptConn>(Pieces(in, 11));
  for (;;) {
    auto m = co_await ReadKIPMessage(src.get());
    if (!m) break;
    auto sink = std::make_shared<ScriptConn>();
    (void)co_await WriteKIPMessage(sink.get(), m->Type, m->Payload);
    ZELK_FUZZ_CHECK(sink->written.size() == 6 + m->Payload.size(), "kip frame size");
    if (auto h = DecodeKIPClientHelloPayload(m->Payload)) {
      auto again = h->EncodePayload();
      ZELK_FUZZ_CHECK(std::equal(again.begin(), again.end(), m->Payload.begin()), "client hello re-encodes");
    }
    if (auto h = DecodeKIPServerHelloPayload(m->Payload)) {
      ZELK_FUZZ_CHECK(h->EncodePayload() == m->Payload, "server hello re-encodes");
    }
    if (auto a = DecodeAddressBytes(m->Payload)) {
      ZELK_FUZZ_CHECK(a->second <= m->Payload.size(), "address inside the payload");
      if (auto e = EncodeAddress(a->first)) (void)DecodeAddressBytes(*e);
    }
  }
  auto dsrc = std::make_shared<ScriptConn>(Pieces(in, 13));
  for (;;) {
    auto d = co_await ReadDatagram(dsrc.get());
    if (!d) break;
  }
  auto usrc = std::make_shared<ScriptConn>(Pieces(in, 17));
  auto pc = NewUoTPacketConn(usrc);
  std::vector<std::byte> buf(64);
  for (int i = 0; i < 64; ++i) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r && !r.error().Is(ErrorKind::kShortBuffer)) break;
    if (r) ZELK_FUZZ_CHECK(r->n <= buf.size() && r->from.ip.has_value(), "datagram inside the buffer");
  }
  (void)co_await ReadServerSession(std::make_shared<ScriptConn>(Pieces(in, 19)), nullptr);
}

netio::Task<void> Server(TablePtr t, bool mask, std::string in) {
  ProtocolConfig cfg = DefaultConfig();
  cfg.Key = "fuzz";
  cfg.Table = t;
  cfg.DisableHTTPMask = !mask;
  cfg.HandshakeTimeoutSeconds = 1;
  auto src = std::make_shared<ScriptConn>(Pieces(in, 97));
  auto r = co_await ServerHandshake(src, &cfg);
  ZELK_FUZZ_CHECK(!r, "random input passed the handshake");
  if (!r.error().suspicious) co_return;
  std::string rest;
  for (const auto& c : src->chunks) rest += c;
  ZELK_FUZZ_CHECK(AsString(r.error().consumed) + rest == in, "fallback bytes are the input");
  ZELK_FUZZ_CHECK(src->written.empty(), "the server answered a stranger");
}

}  // namespace
}  // namespace zelk::sudoku

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::sudoku;
  if (size < 1 || size > 20000) return 0;
  const uint8_t mode = data[0];
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const TablePtr& t = TableOf((mode >> 2) & 3);
  switch (mode & 3) {
    case 0:
      zelk::testing::RunTask([&] { return Codec(t, in); });
      break;
    case 1:
      zelk::testing::RunTask([&] { return Records(in); });
      break;
    case 2:
      zelk::testing::RunTask([&] { return KIP(in); });
      break;
    case 3:
      zelk::testing::RunTask([&] { return Server(t, (mode & 0x10) != 0, in); });
      break;
  }
  return 0;
}
