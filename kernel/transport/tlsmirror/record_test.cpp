/*
 * Checks record framing at its limits, with error cases compared by their message. The first two
 * tests call the parsing functions directly on byte arrays. The last two run as coroutines over a
 * loopback TCP pair, because reading and writing records needs live connections. There the steps
 * share one stream, so each step must use up its bytes before the next one starts.
 */
#include "kernel/transport/tlsmirror/record.h"

#include <gtest/gtest.h>

#include "kernel/transport/tlsmirror/test_support.h"

namespace zelk::tlsmirror {
namespace {

using testing::AsBytes;
using testing::Record;
using zelk::testing::RunTask;

// The returned Bytes live until the end of the full expression, long enough for the view that
// peekFirstHandshakeRecord takes.
Bytes Held(std::initializer_list<uint8_t> b) { return Bytes(b); }

TEST(TlsMirrorRecordTest, FirstRecordIsJudgedFromItsHeaderAsTheBytesArrive) {
  EXPECT_EQ(*peekFirstHandshakeRecord({}), FirstRecord::kNeedMore);
  EXPECT_EQ(*peekFirstHandshakeRecord(Held({22, 3, 1, 0})), FirstRecord::kNeedMore);
  // Two fragment bytes are announced and one is held: 6 of the 7 bytes needed.
  EXPECT_EQ(*peekFirstHandshakeRecord(Held({22, 3, 1, 0, 2, 0xAA})), FirstRecord::kNeedMore);
  // The record ends after 0xBB. The extra 0xCC belongs to whatever follows and doesn't stop the
  // record from being complete.
  EXPECT_EQ(*peekFirstHandshakeRecord(Held({22, 3, 1, 0, 2, 0xAA, 0xBB, 0xCC})), FirstRecord::kComplete);
  // SSL 3.0 to TLS 1.2 record versions, and an empty fragment.
  EXPECT_EQ(*peekFirstHandshakeRecord(Held({22, 3, 0, 0, 0})), FirstRecord::kComplete);
  // Major version 2 passes too, since the minor byte is compared only for major 3.
  EXPECT_EQ(*peekFirstHandshakeRecord(Held({22, 2, 0, 0, 0})), FirstRecord::kComplete);

  // Plain HTTP is refused at its fifth byte, when the header length is reached: 'G' is not 22.
  EXPECT_EQ(peekFirstHandshakeRecord(Held({'G', 'E', 'T', ' ', '/'})).error().Message(),
            "tlsmirror: unexpected first tls record type");
  EXPECT_EQ(peekFirstHandshakeRecord(Held({23, 3, 3, 0, 1})).error().Message(),
            "tlsmirror: unexpected first tls record type");
  // 3.4 is the first version past the accepted range, which ends at 3.3.
  EXPECT_EQ(peekFirstHandshakeRecord(Held({22, 3, 4, 0, 1})).error().Message(),
            "tlsmirror: unexpected first tls record version");
  EXPECT_EQ(peekFirstHandshakeRecord(Held({22, 4, 0, 0, 1})).error().Message(),
            "tlsmirror: unexpected first tls record version");
  EXPECT_EQ(peekFirstHandshakeRecord(Held({22, 0, 1, 0, 1})).error().Message(),
            "tlsmirror: unexpected first tls record version");
  // 0x4000 is 16384, exactly the limit, so the header is accepted and the fragment awaited. One
  // more, 0x4001, fails on the header alone.
  EXPECT_EQ(*peekFirstHandshakeRecord(Held({22, 3, 3, 0x40, 0x00})), FirstRecord::kNeedMore);
  EXPECT_EQ(peekFirstHandshakeRecord(Held({22, 3, 3, 0x40, 0x01})).error().Message(),
            "tlsmirror: tls record is too large");

  // Eight bytes of record, then the first byte of a next one, which FirstRecordOf must leave out.
  const Bytes both = [] {
    Bytes b = Record(22, {1, 2, 3}, 1);
    b.push_back(23);
    return b;
  }();
  record r = FirstRecordOf(both);
  EXPECT_EQ(r.recordType, 22);
  EXPECT_EQ(r.version, (std::array<uint8_t, 2>{3, 1}));
  EXPECT_EQ(Bytes(r.fragment().begin(), r.fragment().end()), (Bytes{1, 2, 3}));
  auto wire = r.Wire();
  EXPECT_EQ(Bytes(wire.begin(), wire.end()), Record(22, {1, 2, 3}, 1));
}

TEST(TlsMirrorRecordTest, HellosGiveUpTheirRandomsAndTheSelectedSuite) {
  const Random cr = testing::RandomOf(9);
  const Bytes ch = testing::ClientHello(cr);
  // The parsers take a fragment, so the five header bytes are skipped first.
  auto random = ClientHelloRandom(ByteView(ch).subspan(5));
  ASSERT_TRUE(random);
  EXPECT_EQ(*random, cr);
  // 37 bytes are one short of the end of the random.
  EXPECT_FALSE(ClientHelloRandom(ByteView(ch).subspan(5, 37)));
  Bytes notHello(ch.begin() + 5, ch.end());
  // Only the type byte differs from the hello accepted above, so the refusal can come from nothing
  // else.
  notHello[0] = 2;
  EXPECT_FALSE(ClientHelloRandom(notHello));

  // The session id length moves the suite: it starts at offset 39, 40 or 71 of the fragment.
  for (uint8_t sid : {0, 1, 32}) {
    const Bytes sh = testing::ServerHello(testing::RandomOf(200), 0xc02f, sid);
    auto info = ParseServerHello(ByteView(sh).subspan(5));
    ASSERT_TRUE(info) << int(sid);
    EXPECT_EQ(info->random, testing::RandomOf(200));
    EXPECT_EQ(info->cipherSuite, 0xc02f);
  }
  // The session id announced runs past the suite: nothing can be read.
  Bytes cut = testing::ServerHello(testing::RandomOf(200), 0x1301, 32);
  // This leaves a fragment of 72 bytes, enough for the fixed minimum of 41 but one short of the 73
  // that a 32-byte session id calls for.
  cut.resize(5 + 38 + 1 + 32 + 1);
  EXPECT_FALSE(ParseServerHello(ByteView(cut).subspan(5)));
  EXPECT_FALSE(ParseServerHello(ByteView(ch).subspan(5)));  // a client hello
}

TEST(TlsMirrorRecordTest, ReadRecordTakesWholeRecordsAndConsumesNothingOnAnError) {
  RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto reader = std::make_shared<net::BufferedReader>(b, kMirrorBufferSize);

    // A full-size record written in three chunks comes out whole.
    const Bytes big = testing::Opaque(23, kMaxFragment);
    // The first chunk ends inside the header and the second inside the fragment, so both peeks in
    // readRecord may have to wait for more.
    CO_ASSERT_TRUE(co_await a->Write(AsBytes(Bytes(big.begin(), big.begin() + 3))));
    CO_ASSERT_TRUE(co_await a->Write(AsBytes(Bytes(big.begin() + 3, big.begin() + 4000))));
    CO_ASSERT_TRUE(co_await a->Write(AsBytes(Bytes(big.begin() + 4000, big.end()))));
    auto r = co_await readRecord(reader);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->recordType, 23);
    EXPECT_EQ(r->fragment().size(), kMaxFragment);
    auto wire = r->Wire();
    EXPECT_EQ(Bytes(wire.begin(), wire.end()), big);

    // A header announcing more than 16384 bytes: an error, and the bytes are still there.
    const Bytes tooLarge = {23, 3, 3, 0x40, 0x01, 'x', 'y'};
    CO_ASSERT_TRUE(co_await a->Write(AsBytes(tooLarge)));
    auto bad = co_await readRecord(reader);
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "tlsmirror: tls record is too large");
    Bytes left(tooLarge.size());
    // A read may return fewer bytes than asked for, so it is repeated until all seven are back.
    // This also empties the reader for the next case.
    for (size_t at = 0; at < left.size();) {
      auto n = co_await reader->Read(std::as_writable_bytes(std::span(left).subspan(at)));
      CO_ASSERT_TRUE(n);
      at += *n;
    }
    EXPECT_EQ(left, tooLarge);

    // A record cut short by the end of the stream: an error, and its bytes still readable.
    const Bytes cut = {22, 3, 3, 0, 10, 1, 2, 3};
    // The header announces 10 bytes and only 3 follow. The peek at the header succeeds, and the
    // one for all 15 bytes runs into the end of the stream.
    CO_ASSERT_TRUE(co_await a->Write(AsBytes(cut)));
    (void)a->Close();
    auto truncated = co_await readRecord(reader);
    CO_ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().Is(ErrorKind::kEof)) << truncated.error().Message();
    // All 8 bytes remain, header included, because readRecord discards only after both peeks have
    // succeeded.
    EXPECT_EQ(reader->Buffered(), cut.size());
    (void)b->Close();
  });
}

TEST(TlsMirrorRecordTest, WriteRecordRefusesFragmentsAboveTheLimit) {
  RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    // WithFragment sets no limit, so a record of 16385 bytes can be built and the refusal is left
    // to writeRecord.
    record over = record::WithFragment(23, {3, 3}, kMaxFragment + 1);
    auto w = co_await writeRecord(a, &over);
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "tlsmirror: tls record is too large");
    record ok = record::WithFragment(21, {3, 3}, 2);
    ok.fragment()[0] = 2;
    ok.fragment()[1] = 40;
    CO_ASSERT_TRUE(co_await writeRecord(a, &ok));
    // Seven bytes are the header and the two-byte fragment. They are the first to arrive at b, so
    // any part of the refused record would show up here as a leading 23.
    auto got = co_await testing::ReadN(b, 7);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Bytes{21, 3, 3, 0, 2, 2, 40}));  // nothing of the refused one went out
    (void)a->Close();
    (void)b->Close();
  });
}

}  // namespace
}  // namespace zelk::tlsmirror
