/*
 * Tests the record layer from single headers up to whole connections. The round trips follow one
 * path: a keyed connection writes into a WritesConn that captures the wire bytes, these are
 * replayed through a ScriptConn, and a second keyed connection reads them back. The captured bytes
 * can be cut, altered or masked in between, which is how bad input and split headers are produced.
 * Expected sizes follow from 5 header bytes and a 16-byte tag around each payload.
 */
#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vless/encryption/record.h"
#include "kernel/transport/vless/encryption/test_support.h"
#include "kernel/transport/vless/encryption/xor_conn.h"

namespace zelk::vless::encryption {
namespace {

using net::testconn::ScriptConn;
using net::testconn::WritesConn;
using namespace testsupport;

std::vector<std::byte> Header(std::initializer_list<int> v) {
  std::vector<std::byte> h;
  for (int b : v) h.push_back(std::byte(b));
  return h;
}

// A length out of range is still reported next to the error, but a wrong type or version leaves it
// 0: the bytes 2 0 in the last case would otherwise read 512.
TEST(RecordHeader, ValidLengthsAndTexts) {
  struct Case {
    std::vector<std::byte> h;
    size_t len;
    std::string error;
  } cases[] = {
      {Header({23, 3, 3, 0, 17}), 17, ""},
      {Header({23, 3, 3, 0x42, 0x68}), 17000, ""},
      {Header({23, 3, 3, 0, 16}), 16, "invalid header: [23 3 3 0 16]"},
      {Header({23, 3, 3, 66, 105}), 17001, "invalid header: [23 3 3 66 105]"},
      {Header({22, 3, 1, 2, 0}), 0, "invalid header: [22 3 1 2 0]"},
  };
  for (const auto& c : cases) {
    auto r = DecodeHeader(c.h);
    EXPECT_EQ(DecodeHeaderLength(c.h).length, c.len);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.len);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(IsInvalidHeader(r.error()));
    }
  }
}

// What the peer reads back from the bytes a writer produced, in reads of `chunk` bytes.
std::string ReadBack(const std::string& wire, size_t chunk, size_t want) {
  auto peer = Keyed(std::make_shared<ScriptConn>(std::deque<std::string>{wire}), false);
  return testing::RunTask([&]() -> netio::Task<std::string> {
    std::string got;
    std::vector<std::byte> b(chunk);
    while (got.size() < want) {
      auto n = co_await peer->Read(b);
      // An error or the end of input stops the loop, so lost bytes show up as a short result in
      // the caller's comparison.
      if (!n) break;
      got += AsString(std::span(b).first(*n));
    }
    co_return got;
  });
}

TEST(RecordConn, LargeWriteIsSplitInto8192ByteRecordsOneWriteEach) {
  auto inner = std::make_shared<WritesConn>();
  auto conn = Keyed(inner, true);
  auto data = Pattern(20000);
  testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await conn->Write(data);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 20000u);
  });
  // 20000 = 8192 + 8192 + 3616, and each payload grows by the 16-byte tag, so the last length is
  // 3632.
  ASSERT_EQ(inner->Sizes(), (std::vector<size_t>{5 + 8208, 5 + 8208, 5 + 3632}));
  std::vector<size_t> lens;
  for (const auto& w : inner->writes) lens.push_back(DecodeHeaderLength(AsBytes(w)).length);
  EXPECT_EQ(lens, (std::vector<size_t>{8208, 8208, 3632}));
  EXPECT_EQ(ReadBack(inner->written, 9000, data.size()), AsString(data));
}

TEST(RecordConn, EmptyWriteAndReadTouchNothing) {
  // The scripted "x" is there to be read, so a read count of zero shows that the empty Read
  // returned before asking the wire.
  auto inner = std::make_shared<WritesConn>(std::deque<std::string>{"x"});
  auto conn = Keyed(inner, true);
  testing::RunTask([&]() -> netio::Task<void> {
    auto w = co_await conn->Write({});
    auto r = co_await conn->Read({});
    CO_ASSERT_TRUE(w && r);
    EXPECT_EQ(*w, 0u);
    EXPECT_EQ(*r, 0u);
  });
  EXPECT_TRUE(inner->writes.empty());
  EXPECT_EQ(inner->reads, 0);
}

TEST(RecordConn, RecordLargerThanTheReadIsServedFromInputWithoutTheWire) {
  auto inner = std::make_shared<WritesConn>();
  auto data = Pattern(8192);
  testing::RunTask([&]() -> netio::Task<void> { (void)co_await Keyed(inner, true)->Write(data); });
  auto script = std::make_shared<ScriptConn>(std::deque<std::string>{inner->written});
  auto peer = Keyed(script, false);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(1000);
    std::string got;
    std::vector<size_t> sizes;
    auto n = co_await peer->Read(b);
    CO_ASSERT_TRUE(n);
    sizes.push_back(*n);
    got += AsString(std::span(b).first(*n));
    // The first read has to open the whole 8192-byte record, as its tag covers all of it; 1000
    // bytes go out and 7192 wait in Input. The count taken here must not move while the next eight
    // reads drain them, seven of 1000 and one of 192.
    int wire_reads = script->reads;
    EXPECT_EQ(peer->Input().size(), 7192u);
    for (int i = 0; i < 8; ++i) {
      n = co_await peer->Read(b);
      CO_ASSERT_TRUE(n);
      sizes.push_back(*n);
      got += AsString(std::span(b).first(*n));
    }
    EXPECT_EQ(script->reads, wire_reads);
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 192}));
    EXPECT_EQ(got, AsString(data));
    EXPECT_EQ(peer->RawInputUnread(), 0u);
  });
}

TEST(RecordConn, PreWriteGoesOutWithTheFirstRecordOnly) {
  auto inner = std::make_shared<WritesConn>();
  auto conn = Keyed(inner, true);
  conn->PreWrite = Bytes("HELLO");
  testing::RunTask([&]() -> netio::Task<void> {
    (void)co_await conn->Write(Pattern(10));
    (void)co_await conn->Write(Pattern(10));
  });
  // HELLO, the header, then 10 payload bytes with their tag (26); the second write lacks the
  // prefix.
  ASSERT_EQ(inner->Sizes(), (std::vector<size_t>{5 + 5 + 26, 5 + 26}));
  EXPECT_EQ(inner->writes[0].substr(0, 5), "HELLO");
}

TEST(RecordConn, BothEndsSwitchKeysWhenTheCounterWraps) {
  for (bool aes : {true, false}) {
    auto inner = std::make_shared<WritesConn>();
    auto conn = Keyed(inner, true, aes);
    NonceBytes near = kMaxNonce;
    near[11] = std::byte{0xFE};  // two records before the wrap
    // Both ends start from the same nonce because a record carries no counter: the peer counts
    // along and has to change keys at the same record. Five writes cover records on both sides of
    // the wrap.
    conn->AEAD->Nonce = near;
    AEAD* before = conn->AEAD.get();
    testing::RunTask([&]() -> netio::Task<void> {
      for (int i = 0; i < 5; ++i) (void)co_await conn->Write(Pattern(100 + i));
    });
    EXPECT_NE(conn->AEAD.get(), before);
    auto peer = Keyed(std::make_shared<ScriptConn>(std::deque<std::string>{inner->written}), false, aes);
    peer->PeerAEAD->Nonce = near;
    testing::RunTask([&]() -> netio::Task<void> {
      std::vector<std::byte> b(200);
      for (int i = 0; i < 5; ++i) {
        auto n = co_await peer->Read(b);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(AsString(std::span(b).first(*n)), AsString(Pattern(100 + i)));
      }
    });
  }
}

TEST(RecordConn, HostileRecordsEndTheConnectionWithTheirError) {
  auto inner = std::make_shared<WritesConn>();
  testing::RunTask([&]() -> netio::Task<void> { (void)co_await Keyed(inner, true)->Write(Pattern(300)); });
  std::string good = inner->written;
  std::string forged = good;
  // Byte 100 lies inside the sealed payload, which spans bytes 5 to 320, so the header still
  // parses and only the tag check can fail.
  forged[100] ^= 1;
  std::string oversized = good;
  oversized[3] = char(0x42), oversized[4] = char(0x69);
  struct Case {
    std::string wire;
    std::string error;
  } cases[] = {
      {forged, "cipher: message authentication failed"},
      {good.substr(0, 200), "unexpected EOF"},
      {good.substr(0, 3), "unexpected EOF"},
      {oversized, "invalid header: [23 3 3 66 105]"},
      {"", "EOF"},
  };
  // The two cuts end inside the payload and inside the header; both give unexpected EOF, while a
  // stream with no bytes at all gives plain EOF.
  for (const auto& c : cases) {
    auto peer = Keyed(std::make_shared<ScriptConn>(std::deque<std::string>{c.wire}), false);
    testing::RunTask([&]() -> netio::Task<void> {
      std::vector<std::byte> b(1000);
      auto n = co_await peer->Read(b);
      CO_ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), c.error);
    });
  }
}

// The bytes a masking writer produces for `records` when they are handed over in `pieces`.
std::string MaskedInPieces(const std::string& records, const std::vector<size_t>& pieces) {
  auto inner = std::make_shared<WritesConn>();
  auto key = Pattern(96);
  std::array<std::byte, 16> iv{};
  // The 3 leaves the first three written bytes unmasked; the read side gets no cipher since x only
  // writes.
  XorConn x(inner, NewCTR(key, iv), nullptr, 3, 0);
  testing::RunTask([&]() -> netio::Task<void> {
    size_t off = 0;
    for (size_t n : pieces) {
      (void)co_await x.Write(AsBytes(records).subspan(off, n));
      off += n;
    }
  });
  return inner->written;
}

TEST(XorConn, SplitHeadersAreMaskedAndUnmaskedAsIfWhole) {
  auto inner = std::make_shared<WritesConn>();
  testing::RunTask([&]() -> netio::Task<void> {
    auto conn = Keyed(inner, true);
    (void)co_await conn->Write(Pattern(40));
    (void)co_await conn->Write(Pattern(50));
  });
  std::string records = "pre" + inner->written;  // three bytes that pass unmasked first
  std::string whole = MaskedInPieces(records, {records.size()});
  EXPECT_EQ(whole.substr(0, 3), "pre");
  EXPECT_NE(whole.substr(3, 5), records.substr(3, 5));
  EXPECT_EQ(whole.substr(8, 56), records.substr(8, 56));  // the payload passes as it is
  // Header one sits at bytes 3 to 7 and header two at 64 to 68. The cuts at 5, 7, 67 and 71 split
  // both, and the mask has to carry its position across them to give the same bytes.
  EXPECT_EQ(MaskedInPieces(records, {5, 2, 60, 4, records.size() - 71}), whole);

  // The reading side gets it in pieces that cut both headers.
  std::deque<std::string> chunks = {whole.substr(0, 4), whole.substr(4, 61), whole.substr(65, 3), whole.substr(68)};
  auto key = Pattern(96);
  std::array<std::byte, 16> iv{};
  // Here the unmasked prefix of 3 belongs to the reading side, and the same key and iv restore the
  // headers that MaskedInPieces masked.
  auto x = std::make_shared<XorConn>(std::make_shared<ScriptConn>(chunks), nullptr, NewCTR(key, iv), 0, 3);
  auto got = testing::RunTask([&]() -> netio::Task<std::string> { co_return co_await net::testconn::ReadAll(*x); });
  EXPECT_EQ(got, records);
}

}  // namespace
}  // namespace zelk::vless::encryption
