/*
 * Tests the version 2 record framing, hash codes and copiers on scripted connections. ScriptConn
 * plays back a list of chunks and collects what is written to it; WritesConn keeps each write
 * apart, so record boundaries can be checked. Expected codes come from CodeOver, which uses the
 * HMAC directly rather than the connection classes. RunV2 carries the client-side copier cases: it
 * makes the server's writes first and then lets the copier loose on the client's records.
 */
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowtls/test_frames.h"
#include "kernel/transport/shadowtls/v2_conn.h"
#include "kernel/transport/shadowtls/v2_copy.h"

namespace zelk::shadowtls {
namespace {

using namespace testframes;  // NOLINT: test helpers
using net::testconn::AsBytes;
using net::testconn::ScriptConn;
using net::testconn::WritesConn;

constexpr std::string_view kV2Password = "v2-password";

// Hashes the text in one go. An HMAC does not depend on how its input was split, so "hello
// finished" also stands for the writes "hello " and "finished".
HashCode CodeOver(std::string_view bytes) {
  Hmac h(kV2Password);
  h.Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return HashCodeOf(h);
}

// Keeps the raw bytes, zeros included, so that a code can be joined with payload text.
std::string CodeText(const HashCode& c) { return std::string(c.begin(), c.end()); }

Bytes AppData(const std::string& text) { return Record(kApplicationData, Bytes(text.begin(), text.end())); }

TEST(ShadowConn, WritesRecordsOfAtMost16384Bytes) {
  auto sink = std::make_shared<WritesConn>();
  auto conn = std::make_shared<shadowConn>(sink);
  std::string payload(40000, 'p');
  auto n = zelk::testing::RunTask([&]() { return conn->Write(AsBytes(payload)); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 40000u);
  EXPECT_EQ(sink->Sizes(), (std::vector<size_t>{5 + 16384, 5 + 16384, 5 + 7232}));
  // The last piece is 40000 - 2 * 16384 = 7232 bytes, which is 0x1c40 in the two length bytes of
  // the header.
  EXPECT_EQ(sink->writes[2].substr(0, 5), std::string("\x17\x03\x03\x1c\x40", 5));
}

TEST(ShadowConn, ReadsStayInsideOneRecord) {
  std::string first(300, 'a'), second(50, 'b');
  auto src = std::make_shared<ScriptConn>(std::deque<std::string>{
      Text(Record(kApplicationData, Bytes(first.begin(), first.end()))), Text(Record(kApplicationData, {})),
      Text(Record(kApplicationData, Bytes(second.begin(), second.end()))), Text(Record(kHandshake, {1}))});
  auto conn = std::make_shared<shadowConn>(src);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> buf(100);
    std::vector<size_t> sizes;
    // The 300-byte record fills the buffer three times. The fourth read skips the empty record and
    // stops at 50 bytes although the buffer has room for 100.
    for (int i = 0; i < 4; ++i) {
      auto n = co_await conn->Read(buf);
      CO_ASSERT_TRUE(n);
      sizes.push_back(*n);
    }
    // The empty record between them yields nothing.
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 100, 50}));
    // This read meets the handshake record, whose type 22 is refused in the data phase.
    auto bad = co_await conn->Read(buf);
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "shadow-tls: unexpected TLS record type: 22");
  });
}

TEST(HashConns, ClientAndServerAgreeOnTheCode) {
  auto toClient = std::make_shared<ScriptConn>();
  auto writer = std::make_shared<hashWriteConn>(toClient, kV2Password);
  EXPECT_FALSE(writer->sums().hasContent);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    CO_ASSERT_TRUE(co_await writer->Write(AsBytes(std::string_view("server hello"))));
    CO_ASSERT_TRUE(co_await writer->Write(AsBytes(std::string_view("finished"))));
  });
  auto s = writer->sums();
  EXPECT_TRUE(s.hasContent);
  EXPECT_EQ(s.current, CodeOver("server hellofinished"));
  // Two writes leave one earlier code: the first write had no hashed content before it to
  // remember.
  EXPECT_EQ(s.earlier, (std::vector<HashCode>{CodeOver("server hello")}));

  auto reader = std::make_shared<hashReadConn>(std::make_shared<ScriptConn>(std::deque<std::string>{toClient->written}),
                                               kV2Password);
  zelk::testing::RunTask([&]() -> netio::Task<void> { (void)co_await net::testconn::ReadAll(*reader, 7); });
  // The reader gets both writes as a single chunk and still arrives at the same sum.
  EXPECT_EQ(reader->Sum(), *s.current);

  writer->Fallback();
  EXPECT_FALSE(writer->sums().current);
}

TEST(ClientConn, FirstWriteCarriesTheHashCode) {
  auto hashConn =
      std::make_shared<hashReadConn>(std::make_shared<ScriptConn>(std::deque<std::string>{"handshake"}), kV2Password);
  zelk::testing::RunTask([&]() -> netio::Task<void> { (void)co_await net::testconn::ReadAll(*hashConn); });
  auto sink = std::make_shared<WritesConn>();
  auto conn = std::make_shared<clientConn>(sink, hashConn->Sum());
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await conn->Write(AsBytes(std::string_view("first")));
    CO_ASSERT_TRUE(n);
    // The record carries 13 payload bytes, 8 of code and 5 of text, but the caller is told only
    // about its own 5.
    EXPECT_EQ(*n, 5u);
    CO_ASSERT_TRUE(co_await conn->Write(AsBytes(std::string_view("second"))));
  });
  ASSERT_EQ(sink->writes.size(), 2u);
  std::string code = CodeText(CodeOver("handshake"));
  EXPECT_EQ(sink->writes[0], Text(AppData(code + "first")));
  // The explicit length of 5 is needed because the header contains a zero byte, at which a plain C
  // string would end. The second record has no code in front.
  EXPECT_EQ(sink->writes[1], std::string("\x17\x03\x03\x00\x06", 5) + "second");
}

// forwarded is what reached the handshake server, and unread the number of client chunks the
// copier left untouched.
struct V2Run {
  Result<V2Handshake> result;
  std::string forwarded;
  size_t unread = 0;
};

// The server has written `writes` to the client, one write each; the client then sends the
// records.
V2Run RunV2(const std::vector<std::string>& writes, const std::vector<Bytes>& records) {
  auto hashConn = std::make_shared<hashWriteConn>(std::make_shared<ScriptConn>(), kV2Password);
  std::deque<std::string> chunks;
  for (const auto& r : records) chunks.push_back(Text(r));
  auto client = std::make_shared<ScriptConn>(chunks);
  auto handshake = std::make_shared<ScriptConn>();
  auto result = zelk::testing::RunTask([&]() -> netio::Task<Result<V2Handshake>> {
    // All writes finish before the copier starts, so the set of codes stays fixed during a run.
    for (const auto& w : writes) (void)co_await hashConn->Write(AsBytes(w));
    // The limit of 2 means that a third unmatched application-data record ends the run.
    co_return co_await copyUntilHandshakeFinishedV2(handshake, client, hashConn, 2);
  });
  return {std::move(result), handshake->written, client->chunks.size()};
}

TEST(CopyUntilHandshakeFinishedV2, MatchesTheCurrentOrTheLastCode) {
  std::string current = CodeText(CodeOver("hello finished"));
  Bytes finished = Record(kHandshake, {0x14});
  // The handshake record is passed on without a comparison, the second record matches, and the
  // third must stay unread because the copier returns at the proof.
  auto run = RunV2({"hello ", "finished"}, {finished, AppData(current + "data"), AppData("never read")});
  ASSERT_TRUE(run.result) << run.result.error().Message();
  EXPECT_TRUE(run.result->matched);
  EXPECT_EQ(Text(run.result->first), "data");
  EXPECT_EQ(run.forwarded, Text(finished));  // the proving record is not forwarded
  EXPECT_EQ(run.unread, 1u);

  // The code was taken before the second write, so it is found among the earlier codes rather than
  // as the current one.
  auto last = RunV2({"hello ", "finished"}, {AppData(CodeText(CodeOver("hello ")) + "x")});
  ASSERT_TRUE(last.result);
  EXPECT_TRUE(last.result->matched);
  EXPECT_EQ(Text(last.result->first), "x");

  // A payload of exactly 8 bytes is long enough to match and leaves no first data behind it.
  auto exact = RunV2({"hello"}, {AppData(CodeText(CodeOver("hello")))});
  ASSERT_TRUE(exact.result);
  EXPECT_TRUE(exact.result->matched);
  EXPECT_TRUE(exact.result->first.empty());
}

TEST(CopyUntilHandshakeFinishedV2, MatchesACodeFromBeforeTheLatestWrites) {
  // The client's code covers its handshake; two tickets went out after it, one write each.
  std::string handshake = CodeText(CodeOver("flight"));
  // The kept codes are, newest first, those after "ticket one" and after "flight"; the second of
  // them matches.
  auto run = RunV2({"flight", "ticket one", "ticket two"}, {AppData(handshake + "data")});
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(run.result->matched);
  EXPECT_EQ(Text(run.result->first), "data");

  // A code older than the kept ones is no proof.
  std::vector<std::string> writes = {"flight"};
  // The loop adds nine writes, i from 0 to 8. They push nine codes into a list of eight, so the
  // oldest, the one after "flight", falls out.
  for (size_t i = 0; i <= hashWriteConn::kEarlierCodes; ++i) writes.push_back("more " + std::to_string(i));
  // Three copies are sent because the third mismatch is what makes the copier give up; with fewer
  // it would run into the end of the script and fail instead.
  auto stale = RunV2(writes, {AppData(handshake), AppData(handshake), AppData(handshake)});
  ASSERT_TRUE(stale.result);
  EXPECT_FALSE(stale.result->matched);
}

TEST(CopyServerRecordsV2, OneWholeRecordPerWriteUntilAFallback) {
  // The records take 305 and 45 bytes. Cutting at 3 and 313 splits the first header and then the
  // second record, 8 bytes in, so the copier has to reassemble both.
  Bytes one = Record(kHandshake, Bytes(300, 1)), two = Record(kApplicationData, Bytes(40, 2));
  std::string both = Text(one) + Text(two);
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    bool fallBack;
    std::vector<std::string> writes;
    std::string error;
  } cases[] = {
      {"cut anywhere", {both.substr(0, 3), both.substr(3, 310), both.substr(313)}, false, {Text(one), Text(two)}, ""},
      {"a cut record never goes out", {Text(one), Text(two).substr(0, 20)}, false, {Text(one)}, "unexpected EOF"},
      {"after a fallback as it comes",
       {both.substr(0, 3), both.substr(3)},
       true,
       {both.substr(0, 3), both.substr(3)},
       ""},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<WritesConn>();
    auto hashConn = std::make_shared<hashWriteConn>(sink, kV2Password);
    // Falling back before the copy starts skips the record loop entirely, so the chunks pass with
    // their own boundaries. In the other cases each write must be one whole record.
    if (c.fallBack) hashConn->Fallback();
    auto r =
        zelk::testing::RunTask([&]() { return copyServerRecordsV2(hashConn, std::make_shared<ScriptConn>(c.chunks)); });
    EXPECT_EQ(sink->writes, c.writes) << c.name;
    // The second case supplies 20 of the 45 bytes of the last record, which must yield an error
    // and no partial write.
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.name;
  }
}

TEST(CopyUntilHandshakeFinishedV2, FallsBackAfterTheThirdUnmatchedRecord) {
  std::string code = CodeText(CodeOver("hello"));
  Bytes shortRecord = AppData("1234567");  // shorter than a code: counts without a comparison
  Bytes wrong = AppData("wrong code here");
  Bytes alert = Record(kAlert, {2, 40});  // other types are forwarded, never counted
  // The count goes to 1 at the short record, stays there for the alert, and reaches 3 at the
  // second wrong one. That record is forwarded before the copier returns, so the valid code behind
  // it is never read.
  auto run = RunV2({"hello"}, {shortRecord, alert, wrong, wrong, AppData(code)});
  ASSERT_TRUE(run.result);
  EXPECT_FALSE(run.result->matched);
  EXPECT_EQ(run.forwarded, Text(shortRecord) + Text(alert) + Text(wrong) + Text(wrong));
  EXPECT_EQ(run.unread, 1u);

  // Before anything was hashed no record can match.
  auto early = RunV2({}, {AppData(code), AppData(code), AppData(code)});
  ASSERT_TRUE(early.result);
  EXPECT_FALSE(early.result->matched);

  // One mismatch is within the limit, so the client's end of stream surfaces as an error and not
  // as a fallback.
  auto ended = RunV2({"hello"}, {wrong});
  ASSERT_FALSE(ended.result);
  EXPECT_EQ(ended.result.error().Kind(), ErrorKind::kEof);
}

}  // namespace
}  // namespace zelk::shadowtls
