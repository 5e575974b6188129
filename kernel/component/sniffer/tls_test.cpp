/*
 * Runs SniffTLS and ReadClientHello over hellos from OpenSSLClientHello and over messages put
 * together by hand, which Records wraps in TLS records where the record layer matters. Outcome
 * turns a result into text, "host:" plus the name, "need:" plus a byte count, or a refusal, so
 * that a single comparison checks both kind and value. The cases cut, split and damage the input,
 * as the parser starts again from the first byte on each call.
 */
#include "kernel/component/sniffer/tls.h"

#include <gtest/gtest.h>

#include "kernel/component/sniffer/errors.h"
#include "kernel/component/sniffer/test_fixtures.h"

namespace zelk::sniffer {
namespace {

using namespace testing;

TEST(TLSSniffer, RealHelloArrivingByteByByte) {
  const Bytes hello = OpenSSLClientHello("Www.Example.COM");
  ASSERT_GT(hello.size(), 100u);
  EXPECT_EQ(Outcome(SniffTLS(hello)), "host:Www.Example.COM");
  // Every prefix asks for more than it holds and never for more than the whole flight.
  for (size_t len = 0; len < hello.size(); ++len) {
    auto r = SniffTLS(std::span(hello).first(len));
    if (r) {
      EXPECT_EQ(*r, "Www.Example.COM") << len;  // the name may be complete before the end
      continue;
    }
    auto n = NeedAtLeastLength(r.error());
    ASSERT_TRUE(n) << len << ": " << r.error().Message();
    EXPECT_GT(*n, static_cast<int64_t>(len));
    EXPECT_LE(*n, static_cast<int64_t>(hello.size()));
  }
}

// With extensions present but no server_name the refusal reads "not TLS header"; a hello without
// extensions gives "not client hello", as the table below shows.
TEST(TLSSniffer, RealHelloWithoutServerName) { EXPECT_EQ(Outcome(SniffTLS(OpenSSLClientHello(""))), "not TLS header"); }

TEST(TLSSniffer, HelloSplitOverTwoRecords) {
  // The padding extension ends at 81 + 4 + 16504 = 16589, past the 16384 bytes of the first
  // record, so the name can be read from the second record alone.
  const Bytes msg = HandshakeHello({Padding(16384 + 200 - 80), ServerName("split.example")});
  ASSERT_GT(msg.size(), 16384u);
  const Bytes recs = Records(msg, {16384});
  // Five bytes of record header and a full fragment: the second record starts at 16389, and its
  // header is complete at 16394.
  const int64_t second = 5 + 16384;
  // Only the first record: ask for the next record's header.
  EXPECT_EQ(Outcome(SniffTLS(std::span(recs).first(second))), "need:" + std::to_string(second + 5));
  // With the header, the needs ask for bytes of its fragment, until the name is there.
  auto r = SniffTLS(std::span(recs).first(second + 5));
  ASSERT_TRUE(NeedAtLeastLength(r.error()));
  EXPECT_GT(*NeedAtLeastLength(r.error()), second + 5);
  EXPECT_LE(*NeedAtLeastLength(r.error()), static_cast<int64_t>(recs.size()));
  EXPECT_EQ(Outcome(SniffTLS(recs)), "host:split.example");
}

TEST(TLSSniffer, NeedNeverPassesTheCurrentRecord) {
  const Bytes msg = HandshakeHello({Padding(300), ServerName("a.example")});
  // The first fragment holds 150 bytes of the message, while the padding runs to offset 81 + 4 +
  // 300 = 385.
  const Bytes recs = Records(msg, {150});
  // Cut 100 bytes into the first record: the need stops at its end (5 + 150).
  EXPECT_EQ(Outcome(SniffTLS(std::span(recs).first(100))), "need:155");
  EXPECT_EQ(Outcome(SniffTLS(recs)), "host:a.example");
}

TEST(TLSSniffer, Table) {
  auto rec = [](Bytes msg) { return Records(msg); };
  Bytes sessionTooLong = HandshakeHello({ServerName("x.example")});
  // Offset 38 = 4 (message header) + 2 (version) + 32 (random) is the session id's length byte;
  // TLS allows at most 32.
  sessionTooLong[38] = std::byte{33};
  Bytes badType = rec(HandshakeHello({ServerName("x.example")}));
  // Record type 23 is application data; a handshake record has type 22.
  badType[0] = std::byte{23};
  Bytes badVersion = rec(HandshakeHello({ServerName("x.example")}));
  badVersion[1] = std::byte{2};
  // The length 0x4001 is 16385, one above the 2^14 limit for a plaintext fragment. The five header
  // bytes are all there is, so the refusal must come from the length itself and not from a wait
  // for the fragment.
  Bytes longRecord = {std::byte{22}, std::byte{3}, std::byte{1}, std::byte{0x40}, std::byte{0x01}};
  Bytes emptyRecord = {std::byte{22}, std::byte{3}, std::byte{1}, std::byte{0}, std::byte{0}};
  Bytes nameWithOnlyType1 = HandshakeHello({ServerName("other", 1), {10, Bytes(4)}, ServerName("b.example")});

  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  };
  const Case cases[] = {
      {"four header bytes", {std::byte{22}, std::byte{3}, std::byte{1}, std::byte{0}}, "need:5"},
      {"application data", badType, "not TLS header"},
      {"version byte 2", badVersion, "not TLS header"},
      {"fragment 16385", longRecord, "not TLS header"},
      {"fragment 0", emptyRecord, "not client hello"},
      {"no extensions", rec(HandshakeHello({})), "not client hello"},
      {"session id 33", rec(sessionTooLong), "not client hello"},
      {"no server_name", rec(HandshakeHello({Padding(10)})), "not TLS header"},
      {"trailing dot", rec(HandshakeHello({ServerName("x.example.")})), "not client hello"},
      {"mixed case kept", rec(HandshakeHello({ServerName("MiXed.Example")})), "host:MiXed.Example"},
      {"ip literal returned", rec(HandshakeHello({ServerName("1.2.3.4")})), "host:1.2.3.4"},
      {"empty name", rec(HandshakeHello({ServerName("")})), "host:"},
      {"name type 1 skipped", rec(nameWithOnlyType1), "host:b.example"},
      {"not a handshake", rec(Bytes{std::byte{2}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}}),
       "not client hello"},
  };
  // An empty name must give "host:", a result with an empty string, which differs from both
  // refusals.
  for (const auto& c : cases) EXPECT_EQ(Outcome(SniffTLS(c.data)), c.want) << c.name;
}

TEST(TLSSniffer, ExtensionsBeforeTheNameMustBeBuffered) {
  const Bytes msg = HandshakeHello({Padding(500), ServerName("c.example")});
  // The padding extension starts at offset 4 + 2 + 32 + 1 + 32 + 2 + 4 + 2 + 2 = 81.
  const int64_t paddingEnd = 81 + 4 + 500;
  // With 200 bytes at hand the need is 585, the end of the padding extension, and not just the
  // next byte.
  EXPECT_EQ(Outcome(ReadClientHello(std::span(msg).first(200))), "need:" + std::to_string(paddingEnd));
  EXPECT_EQ(Outcome(ReadClientHello(msg)), "host:c.example");
}

TEST(TLSSniffer, ReadClientHelloSmallPrefixes) {
  const Bytes msg = HandshakeHello({ServerName("d.example")});
  EXPECT_EQ(Outcome(ReadClientHello({})), "need:1");
  EXPECT_EQ(Outcome(ReadClientHello(std::span(msg).first(2))), "need:4");
  // 39 bytes reach through the session id's length byte at offset 38, the next value that decides
  // how much follows.
  EXPECT_EQ(Outcome(ReadClientHello(std::span(msg).first(10))), "need:39");
  // A declared length below 35 is refused before anything else is read.
  Bytes shortMsg = {std::byte{1}, std::byte{0}, std::byte{0}, std::byte{20}};
  // 35 is version, random and the session id's length byte (2 + 32 + 1); the declared length here
  // is 20.
  EXPECT_EQ(Outcome(ReadClientHello(shortMsg)), "not client hello");
}

TEST(TLSSniffer, GarbageNeverCrashes) {
  // Every single-byte corruption of a real hello yields a result.
  const Bytes hello = OpenSSLClientHello("fuzz.example");
  for (size_t i = 0; i < hello.size(); ++i) {
    Bytes bad = hello;
    // The XOR inverts all eight bits, so the byte is sure to change, whatever its value was.
    bad[i] ^= std::byte{0xff};
    const std::string got = Outcome(SniffTLS(bad));
    EXPECT_TRUE(got.starts_with("host:") || got.starts_with("need:") || got == "not TLS header" ||
                got == "not client hello")
        << i << ": " << got;
  }
}

}  // namespace
}  // namespace zelk::sniffer
