/*
 * Checks the message codec, hellos, key derivation, table choice, replay guard, address encoding
 * and datagram framing at their limits, without a network. Connections are scripted in memory: one
 * kind hands out prepared chunks and then the end of the stream, and both kinds record what is
 * written. Bytes written in one step are often fed back as the input of the next. Many checks
 * compare whole error messages, so rewording an error in the transport breaks them.
 */
#include "kernel/transport/sudoku/kip.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/utils/hex.h"
#include "kernel/transport/sudoku/address.h"

namespace zelk::sudoku {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;
using net::testconn::WritesConn;
using testing::RunTask;

TEST(SudokuKIP, FramesOnTheWire) {
  RunTask([&]() -> netio::Task<void> {
    auto sink = std::make_shared<WritesConn>();
    // CO_ASSERT_TRUE stands in for ASSERT_TRUE because the gtest macro leaves with a plain return,
    // which a coroutine body does not allow.
    CO_ASSERT_TRUE(co_await WriteKIPMessage(sink.get(), KIPTypeStartMux, {}));
    // The explicit length 6 keeps the two zero length bytes, at which a plain C string would end.
    // 0x11 is 17, KIPTypeStartMux.
    EXPECT_EQ(sink->written, std::string("kip\x11\x00\x00", 6));
    EXPECT_EQ(sink->writes.size(), 1u);
    // 65535 is the largest payload the two length bytes can express (ff ff); one byte more is
    // refused below.
    std::vector<std::byte> max(65535, std::byte{7});
    CO_ASSERT_TRUE(co_await WriteKIPMessage(sink.get(), 5, max));
    EXPECT_EQ(sink->writes.size(), 3u);  // header and payload apart
    EXPECT_EQ(sink->writes[1], std::string("kip\x05\xff\xff", 6));
    std::vector<std::byte> over(65536);
    auto r = co_await WriteKIPMessage(sink.get(), 5, over);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "kip protocol error: payload too large: 65536");
    EXPECT_TRUE(IsKIPError(r.error()));
    // Still three writes: the oversized message was refused before its header went out, so the
    // stream is not left with half a frame.
    EXPECT_EQ(sink->writes.size(), 3u);
    auto nil = co_await WriteKIPMessage(nullptr, 1, {});
    EXPECT_EQ(nil.error().Message(), "kip protocol error: nil writer");
    // Reading back, and the ends of stream.
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{std::string("kip\x11\x00\x00", 6)});
    auto m = co_await ReadKIPMessage(src.get());
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, 17);
    EXPECT_TRUE(m->Payload.empty());
    // The end of the stream on a message boundary is a plain EOF. After three of the six header
    // bytes it is an unexpected EOF, which lets a caller tell a finished peer from a cut
    // connection.
    auto eof = co_await ReadKIPMessage(src.get());
    EXPECT_TRUE(eof.error().Is(ErrorKind::kEof));
    auto three = std::make_shared<ScriptConn>(std::deque<std::string>{"kip"});
    auto cut = co_await ReadKIPMessage(three.get());
    EXPECT_TRUE(cut.error().Is(ErrorKind::kUnexpectedEof));
  });
}

TEST(SudokuKIP, Hellos) {
  KIPClientHello h;
  h.Timestamp = 1700000000;
  h.Features = kKIPFeatures;
  h.TableHint = 0xA1B2C3D4;
  h.HasTableHint = true;
  for (int i = 0; i < 16; ++i) h.Nonce[i] = uint8_t(i);
  auto b = h.EncodePayload();
  // 68 fixed bytes (8 + 8 + 16 + 32 + 4) and 4 for the table hint, which is counted here because
  // HasTableHint is set.
  ASSERT_EQ(b.size(), 72u);
  EXPECT_EQ(AsString(std::span(b).first(8)), std::string("\x00\x00\x00\x00\x65\x53\xf1\x00", 8));
  // The hint is recognised by length alone: 68 to 71 bytes decode without one, from 72 on it is
  // read, and bytes after it are ignored. 67 is one short of the fixed part.
  struct Case {
    size_t len;
    const char* error;
    bool hint;
  } cases[] = {{67, "kip protocol error: client hello too short", false},
               {68, nullptr, false},
               {71, nullptr, false},
               {72, nullptr, true},
               {80, nullptr, true}};
  b.resize(80);
  for (const auto& c : cases) {
    auto d = DecodeKIPClientHelloPayload(std::span(b).first(c.len));
    if (c.error) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << c.len;
    EXPECT_EQ(d->HasTableHint, c.hint);
    EXPECT_EQ(d->Timestamp, 1700000000);
    EXPECT_EQ(d->Nonce, h.Nonce);
    if (c.hint) EXPECT_EQ(d->TableHint, 0xA1B2C3D4u);
  }
  KIPServerHello s;
  s.SelectedFeats = 0x17;
  auto sb = s.EncodePayload();
  EXPECT_EQ(sb.size(), 52u);
  EXPECT_EQ(DecodeKIPServerHelloPayload(sb)->SelectedFeats, 0x17u);
  // Unlike the client hello, the server hello must be exactly 16 + 32 + 4 = 52 bytes, so a single
  // extra byte is an error.
  sb.push_back(std::byte{0});
  EXPECT_EQ(DecodeKIPServerHelloPayload(sb).error().Message(), "kip protocol error: server hello bad len: 53");
}

TEST(SudokuKIP, UserHashes) {
  // The expected hash, worked out independently: the first 8 bytes of the SHA-256 of the given
  // bytes.
  auto sha8 = [](std::string_view s) {
    uint8_t d[32];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    UserHash h;
    std::memcpy(h.data(), d, 8);
    return h;
  };
  // A key that is valid hex is hashed as the bytes it decodes to, so upper and lower case give the
  // same user. "00f" has an odd number of digits and is hashed as text; surrounding blanks are
  // trimmed first.
  EXPECT_EQ(kipUserHashFromKey("00ff"), sha8(std::string("\x00\xff", 2)));
  EXPECT_EQ(kipUserHashFromKey("00FF"), sha8(std::string("\x00\xff", 2)));
  EXPECT_EQ(kipUserHashFromKey("00f"), sha8("00f"));
  EXPECT_EQ(kipUserHashFromKey(" secret "), sha8("secret"));
  EXPECT_EQ(kipUserHashFromKey("  "), UserHash{});
  EXPECT_EQ(UserHashHex(kipUserHashFromKey("  ")), "0000000000000000");
}

TEST(SudokuKIP, KeysDifferByDirectionAndSession) {
  auto psk = derivePSKDirectionalBases("seed");
  EXPECT_EQ(psk.c2s.size(), 32u);
  EXPECT_NE(psk.c2s, psk.s2c);
  EXPECT_EQ(psk.c2s, derivePSKDirectionalBases("seed").c2s);
  std::array<uint8_t, 32> shared{};
  shared[0] = 1;
  Nonce n{};
  auto s1 = deriveSessionDirectionalBases("seed", shared, n);
  // Only the nonce changes between the two derivations, so the difference checked below comes from
  // it alone.
  n[0] = 1;
  auto s2 = deriveSessionDirectionalBases("seed", shared, n);
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(s1->c2s, s2->c2s);
  EXPECT_NE(s1->c2s, psk.c2s);
  std::array<uint8_t, 32> zero{};
  EXPECT_EQ(x25519SharedSecret(nullptr, zero).error().Message(), "nil priv");
  // A peer key of 32 zero bytes parses but is refused by the exchange itself; the 31-byte key
  // below already fails at parsing. The error prefix tells the two apart.
  auto low = x25519SharedSecret(&shared, zero);
  ASSERT_FALSE(low);
  EXPECT_TRUE(low.error().Message().starts_with("ecdh: "));
  EXPECT_TRUE(x25519SharedSecret(&shared, std::span(zero).first(31)).error().Message().starts_with("parse peer pub: "));
}

TEST(SudokuKIP, TableResolution) {
  auto a = *NewTableWithCustom("k", "prefer_ascii", "");
  auto a2 = *NewTableWithCustom("k", "up_ascii_down_entropy", "");
  auto e = *NewTableWithCustom("k", "prefer_entropy", "xxppvvvv");
  std::vector<TablePtr> cands = {a, a2, e};
  KIPClientHello h;
  // HasTableHint is still false, so the probed table is returned without looking at the
  // candidates.
  EXPECT_EQ(*ResolveClientHelloTable(a, cands, &h), a);
  h.HasTableHint = true;
  h.TableHint = Hint(a2);
  EXPECT_EQ(*ResolveClientHelloTable(a, cands, &h), a2);  // both ASCII uplinks
  // This hint does name a candidate, but one whose uplink differs from the table the client's
  // bytes were probed with, so it is refused with a different error from an unknown hint.
  h.TableHint = Hint(e);
  EXPECT_EQ(ResolveClientHelloTable(a, cands, &h).error().Message(),
            fmt::format("table hint {} mismatches probed uplink table", Hint(e)));
  h.TableHint = 12345;
  EXPECT_EQ(ResolveClientHelloTable(a, cands, &h).error().Message(), "unknown table hint: 12345");
  EXPECT_EQ(ResolveClientHelloTable(a, {}, &h).error().Message(), "no table candidates");
  EXPECT_EQ(ResolveClientHelloTable(nullptr, cands, &h).error().Message(), "nil selected table");
}

TEST(SudokuReplay, NoncesPerUserWithinTheWindow) {
  ReplayGuard g;
  auto now = ReplayGuard::Clock::now();
  Nonce n{};
  n[0] = 9;
  EXPECT_TRUE(g.allow("aa", n, now));
  // One second inside the 60 second window the nonce is refused. It is accepted at 61 seconds
  // although this attempt was only 2 seconds earlier, so a refused attempt must not renew the
  // stored time.
  EXPECT_FALSE(g.allow("aa", n, now + std::chrono::seconds(59)));
  EXPECT_TRUE(g.allow("bb", n, now));
  EXPECT_TRUE(g.allow("aa", n, now + std::chrono::seconds(61)));
  EXPECT_TRUE(g.allow("", n, now));
  EXPECT_FALSE(g.allow("_", n, now));  // the empty name is "_"
  // A full set still takes new nonces.
  ReplayGuard full;
  // 4097 is one more than the default capacity of 4096, and all carry the same time, so none has
  // expired when the last one arrives.
  for (uint32_t i = 0; i < 4097; ++i) {
    Nonce k{};
    std::memcpy(k.data(), &i, 4);
    EXPECT_TRUE(full.allow("u", k, now));
  }
  // The first 8 bytes, the only ones NonceHash reads, equal those of the nonce for i = 0. The two
  // share a hash value and are told apart only by comparing the whole nonce.
  Nonce last{};
  last[15] = 1;
  EXPECT_TRUE(full.allow("u", last, now + std::chrono::seconds(1)));
}

TEST(SudokuAddress, EncodeAndDecode) {
  // The hex is a type byte (1 IPv4, 3 name, 4 IPv6), the host and a big-endian port; a name has a
  // length byte first, 0b for the 11 letters of example.com. The text that comes back may differ
  // from the input: a mapped IPv4 address becomes plain IPv4 and a zone is dropped.
  struct Case {
    const char* in;
    const char* hex;  // nullptr: refused with error
    const char* back;
    const char* error;
  } cases[] = {
      {"example.com:443", "030b6578616d706c652e636f6d01bb", "example.com:443", nullptr},
      {"1.2.3.4:53", "01010203040035", "1.2.3.4:53", nullptr},
      {"[::1]:53", "04000000000000000000000000000000010035", "[::1]:53", nullptr},
      {"[::ffff:1.2.3.4]:53", "01010203040035", "1.2.3.4:53", nullptr},
      {"[fe80::1%eth0]:80",
       "04fe800000000000000000000000000001"
       "0050",
       "[fe80::1]:80", nullptr},
      {"host:99999", nullptr, nullptr, "strconv.ParseUint: parsing \"99999\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto e = EncodeAddress(c.in);
    if (!c.hex) {
      ASSERT_FALSE(e) << c.in;
      EXPECT_EQ(e.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(utils::EncodeHex(std::span(reinterpret_cast<const uint8_t*>(e->data()), e->size())), c.hex) << c.in;
    auto d = DecodeAddressBytes(*e);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, c.back);
  }
  // The length byte of a name holds at most 255.
  EXPECT_TRUE(EncodeAddress(std::string(255, 'a') + ":1"));
  EXPECT_EQ(EncodeAddress(std::string(256, 'a') + ":1").error().Message(), "domain too long");
  std::vector<std::byte> empty = {std::byte{3}, std::byte{0}, std::byte{0}, std::byte{80}};
  EXPECT_EQ(DecodeAddressBytes(empty)->first, ":80");
  // A name containing a colon comes back in brackets, so that its port can still be split off.
  std::vector<std::byte> colon = {std::byte{3},   std::byte{3}, std::byte{'a'}, std::byte{':'},
                                  std::byte{'b'}, std::byte{0}, std::byte{1}};
  EXPECT_EQ(DecodeAddressBytes(colon)->first, "[a:b]:1");
}

TEST(SudokuUoT, FramesAndPacketConn) {
  RunTask([&]() -> netio::Task<void> {
    auto sink = std::make_shared<ScriptConn>();
    CO_ASSERT_TRUE(co_await WriteDatagram(sink.get(), "1.2.3.4:53", AsBytes("")));
    // Two big-endian lengths come first, 7 for the address (1 + 4 + 2) and 0 for the payload, then
    // the address. An empty datagram is still a frame.
    EXPECT_EQ(sink->written, std::string("\x00\x07\x00\x00\x01\x01\x02\x03\x04\x00\x35", 11));
    std::vector<std::byte> big(65536);
    auto r = co_await WriteDatagram(sink.get(), "1.2.3.4:53", big);
    EXPECT_EQ(r.error().Message(), "payload too large: 65536");
    // ReadFrom: a short buffer drops one datagram whole, a name source is skipped.
    auto wire = std::make_shared<ScriptConn>();
    std::string twenty(20, 'x');
    (void)co_await WriteDatagram(wire.get(), "9.9.9.9:1", AsBytes(twenty));
    (void)co_await WriteDatagram(wire.get(), "name.test:5", AsBytes("skipped"));
    (void)co_await WriteDatagram(wire.get(), "[::ffff:5.6.7.8]:7", AsBytes("next"));
    // All three datagrams arrive as one chunk, so the reader has to cut them by their lengths.
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{wire->written});
    auto pc = NewUoTPacketConn(src);
    std::vector<std::byte> small(10);
    auto a = co_await pc->ReadFrom(small);
    CO_ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().Is(ErrorKind::kShortBuffer));
    // Getting "next" shows that all 20 bytes of the refused datagram were consumed; leftovers
    // would have been read as a frame header.
    auto b = co_await pc->ReadFrom(small);
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(AsString(std::span(small).first(b->n)), "next");
    EXPECT_EQ(b->from.String(), "5.6.7.8:7");
    // ReadDatagram hands names through.
    auto src2 = std::make_shared<ScriptConn>(std::deque<std::string>{wire->written});
    (void)co_await ReadDatagram(src2.get());
    auto d = co_await ReadDatagram(src2.get());
    CO_ASSERT_TRUE(d);
    EXPECT_EQ(d->address, "name.test:5");
    EXPECT_EQ(AsString(d->payload), "skipped");
    // The script ends after the two lengths, so the zero address length has to be refused before
    // the promised payload byte is read.
    auto zero = std::make_shared<ScriptConn>(std::deque<std::string>{std::string("\x00\x00\x00\x01", 4)});
    EXPECT_EQ((co_await ReadDatagram(zero.get())).error().Message(), "invalid address length: 0");
    auto w = co_await pc->WriteTo(AsBytes("x"), netio::Addr{});
    EXPECT_EQ(w.error().Message(), "address is nil");
  });
}

}  // namespace
}  // namespace zelk::sudoku
