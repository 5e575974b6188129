/*
 * Checks the record readers, the hello parsers and the version 1 copy loop without a network.
 * Scripted connections play back chunks and keep what was written to them, and the frames come
 * from shared builders, some then damaged at a chosen byte so that one particular length or type
 * check has to catch it. Table cases carry a name that is printed on failure.
 */
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowtls/record.h"
#include "kernel/transport/shadowtls/test_frames.h"
#include "kernel/transport/shadowtls/v1_copy.h"

namespace zelk::shadowtls {
namespace {

using namespace testframes;  // NOLINT: test helpers
using net::testconn::ScriptConn;

// Runs readFrame over a connection fed with the given chunks, so each case decides where the
// stream is split and where it ends.
Result<Bytes> ReadOneFrame(std::deque<std::string> chunks) {
  auto conn = std::make_shared<ScriptConn>(std::move(chunks));
  return zelk::testing::RunTask([&]() { return readFrame(conn); });
}

TEST(ReadFrame, WholeRecordsAcrossChunks) {
  // The header is split behind its fourth byte and the payload behind its first, so one chunk
  // carries parts of both; "rest" lies behind the record and must stay out of the frame. The
  // literals are split because \x03a would be read as one hex escape, and explicit lengths keep
  // the zero byte from ending the string.
  auto frame = ReadOneFrame({std::string("\x17\x03\x03\x00", 4),
                             std::string("\x03"
                                         "a",
                                         2),
                             "bc", "rest"});
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(Text(*frame), std::string("\x17\x03\x03\x00\x03"
                                      "abc",
                                      8));
  // Length 0: the header alone is the whole record, and no payload read may follow.
  auto empty = ReadOneFrame({std::string("\x15\x03\x03\x00\x00", 5)});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 5u);
}

TEST(ReadFrame, ShortStreams) {
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    // The position of the cut decides the kind. Header and payload are two full reads, so an end
    // exactly in front of either gives kEof and an end within either gives kUnexpectedEof.
    ErrorKind kind;
  } cases[] = {
      {"nothing", {}, ErrorKind::kEof},
      {"short header", {std::string("\x16\x03", 2)}, ErrorKind::kUnexpectedEof},
      {"header without payload", {std::string("\x16\x03\x03\x00\x04", 5)}, ErrorKind::kEof},
      {"short payload",
       {std::string("\x16\x03\x03\x00\x04"
                    "ab",
                    7)},
       ErrorKind::kUnexpectedEof},
  };
  for (const auto& c : cases) {
    auto frame = ReadOneFrame(c.chunks);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error().Kind(), c.kind) << c.name << ": " << frame.error().Message();
  }
}

TEST(ExtractServerName, Cases) {
  // The extension is present, but one entry has another name type and the other is empty. That
  // must give "no host name", which differs from the "no SNI" of a hello without the extension.
  Bytes noHostName = Extension(0, ServerNameData({{1, "other"}, {0, ""}}));
  Bytes skipsEmpty = Extension(0, ServerNameData({{0, ""}, {0, "b.test"}}));
  Bytes others = Extension(10, {0, 2, 0, 29});
  Bytes afterOthers = others;
  Bytes named = Extension(0, ServerNameData({{0, "a.test"}}));
  // With server_name in second place, the walk has to step over a foreign extension to find it.
  afterOthers.insert(afterOthers.end(), named.begin(), named.end());
  Bytes overrun = Extension(0, ServerNameData({{0, "a.test"}}));
  overrun[3] += 5;  // the extension claims more than the block holds
  // The list length 5 matches the five bytes behind it, so only the entry is wrong: it claims 9
  // bytes where 2 remain.
  Bytes entryOverrun = Extension(0, {0, 5, 0, 0, 9, 'a', 'b'});
  Bytes onlyOthers = others;
  Bytes frame = ClientHelloWithName("x.test");
  Bytes notHello = frame;
  // Byte 5 is the handshake type, and 2 is a ServerHello.
  notHello[5] = 2;
  Bytes badSessionID = frame;
  // Byte 43 is the session ID length: 9 bytes of headers, then 34 of version and random. A value
  // of 250 moves the parser to 34 + 251 = 285, past the body.
  badSessionID[43] = 250;
  Bytes truncated = frame;
  // The handshake length keeps its old value, so the hello claims three bytes more than the frame
  // holds, as when it goes on in another record.
  truncated.resize(truncated.size() - 3);
  struct Case {
    const char* name;
    Bytes frame;
    std::string want;  // a host name, or the error text
  } cases[] = {
      {"host name", frame, "x.test"},
      {"after other extensions", ClientHelloFrame(&afterOthers), "a.test"},
      {"empty host name skipped", ClientHelloFrame(&skipsEmpty), "b.test"},
      {"only other name types", ClientHelloFrame(&noHostName), "shadow-tls: ClientHello has no host name"},
      {"no server_name", ClientHelloFrame(&onlyOthers), "shadow-tls: ClientHello has no SNI"},
      {"no extensions", ClientHelloFrame(nullptr), "shadow-tls: ClientHello has no SNI"},
      {"extension overrun", ClientHelloFrame(&overrun), "unexpected EOF"},
      {"entry overrun", ClientHelloFrame(&entryOverrun), "unexpected EOF"},
      {"not a ClientHello", notHello, "shadow-tls: invalid ClientHello"},
      {"too short", Bytes{22, 3, 1, 0, 2, 1, 0, 0}, "shadow-tls: invalid ClientHello"},
      {"hello across records", truncated, "unexpected EOF"},
      {"session id past the body", badSessionID, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = extractServerName(c.frame);
    // Host names and error texts share the want column, so one comparison covers both outcomes.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.name;
  }
}

TEST(ServerHelloTLS13, SupportedVersionsDecides) {
  struct Case {
    const char* name;
    Bytes extensions;
    bool tls13;
  } cases[] = {
      {"0304", Extension(43, {3, 4}), true},
      {"after key_share",
       [] {
         // Puts another extension in front, so the version is found only if the walk steps over
         // this one by its length.
         Bytes e = Extension(51, {0, 29, 0, 1, 7});
         Bytes v = Extension(43, {3, 4});
         e.insert(e.end(), v.begin(), v.end());
         return e;
       }(),
       true},
      {"0303", Extension(43, {3, 3}), false},
      {"four bytes", Extension(43, {3, 4, 3, 3}), false},
      {"none", Extension(51, {0, 29, 0, 0}), false},
      {"overrun",
       [] {
         Bytes e = Extension(43, {3, 4});
         // Byte 3 is the low byte of the length, which now claims 9 bytes where 2 follow. The
         // right version bytes must not count in a broken block.
         e[3] = 9;
         return e;
       }(),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(isServerHelloSupportTLS13(ServerHelloFrame(c.extensions)), c.tls13) << c.name;
  Bytes clientHello = ClientHelloWithName("a.test");
  EXPECT_FALSE(isServerHelloSupportTLS13(clientHello));
  Bytes cut = ServerHelloFrame(Extension(43, {3, 4}));
  // The lengths inside the frame stay as they were, so the extension block now reaches one byte
  // past the end.
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(isServerHelloSupportTLS13(cut));
}

// What one copy run leaves behind: its result, the bytes that reached the destination and the
// chunks the source still holds.
struct V1Copy {
  Result<void> result;
  std::string forwarded;
  std::deque<std::string> unread;
};

V1Copy CopyV1(const std::vector<Bytes>& records) {
  std::deque<std::string> chunks;
  // One chunk per record makes unread.size() the number of records that were never read.
  for (const auto& r : records) chunks.push_back(Text(r));
  auto src = std::make_shared<ScriptConn>(chunks);
  auto dst = std::make_shared<ScriptConn>();
  auto r = zelk::testing::RunTask([&]() { return copyUntilHandshakeFinished(dst, src); });
  return {r, dst->written, src->chunks};
}

TEST(CopyUntilHandshakeFinished, EndsBehindTheFinishedAfterChangeCipherSpec) {
  // Has the same record type as finished below, but comes ahead of the ChangeCipherSpec, so it
  // must not end the copy.
  Bytes hello = Record(kHandshake, {2, 0, 0, 0});
  Bytes ccs = Record(kChangeCipherSpec, {1});
  Bytes finished = Record(kHandshake, {0xf1, 0xf2});
  Bytes data = Record(kApplicationData, {'d'});
  auto done = CopyV1({hello, ccs, finished, data});
  ASSERT_TRUE(done.result) << done.result.error().Message();
  EXPECT_EQ(done.forwarded, Text(hello) + Text(ccs) + Text(finished));
  EXPECT_EQ(done.unread.size(), 1u);  // nothing behind the Finished was read

  // A second ChangeCipherSpec also ends the copy with success, and the data record behind it is
  // not forwarded.
  auto twoCCS = CopyV1({ccs, ccs, data});
  EXPECT_TRUE(twoCCS.result);
  EXPECT_EQ(twoCCS.forwarded, Text(ccs) + Text(ccs));

  auto unexpected = CopyV1({ccs, data, finished});
  ASSERT_FALSE(unexpected.result);
  EXPECT_EQ(unexpected.result.error().Message(), "shadow-tls: unexpected TLS record type: 23");
  EXPECT_EQ(unexpected.forwarded, Text(ccs) + Text(data));  // forwarded before failing

  // A stream that ends before the Finished is a failure, not a short handshake.
  auto ended = CopyV1({hello});
  ASSERT_FALSE(ended.result);
  EXPECT_EQ(ended.result.error().Kind(), ErrorKind::kEof);
}

}  // namespace
}  // namespace zelk::shadowtls
