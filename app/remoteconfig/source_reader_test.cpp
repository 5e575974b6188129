/*
 * Exercises RemoteSourceReader against local HTTP servers that play the object storage and the DNS
 * resolvers. Each handler picks its reply from the request head, and the heads a server recorded
 * show afterwards what was asked and how often. RunSync drives a coroutine to its end; its result
 * is checked first because an empty one means a timeout. The server URLs are loopback addresses,
 * so ServiceHttp reaches them directly. Only processDnsTxtResponse and WithOssStamp are tested
 * without a server.
 */
#include "app/remoteconfig/source_reader.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/http/test_server.h"

namespace zelk::app {
namespace {

using testing::TestHttpServer;
using ui::testing::RunSync;

// Dereferenced without a check during static initialisation, so both texts must stay ones that
// FromTexts accepts.
const EnvelopeKey kReaderKey = *EnvelopeKey::FromTexts("0123456789abcdef", "fedcba9876543210");
const std::string kDoc = R"({"hosts":["h1.example"],"type":"v2board","SubscribeUa":"sub/2"})";

// Skips the four characters of "GET " and stops at the next blank: "GET /b64?_oss=5 HTTP/1.1"
// gives "/b64?_oss=5". A longer method name would shift the result.
std::string ReaderPath(const std::string& head) { return head.substr(4, head.find(' ', 4) - 4); }

ServiceHttp::Options Options() {
  return {[] { return std::string("browser/1"); }, {}, {}};
}

// A body of exactly n bytes that is a valid document.
std::string DocOfSize(size_t n) {
  // The head is 22 characters and the closing quote and brace are 2, so n = 30 gets 6 fill
  // characters. n must be at least 24, or the unsigned subtraction wraps.
  std::string head = R"({"hosts":["h"],"pad":")";
  return head + std::string(n - head.size() - 2, 'x') + "\"}";
}

TEST(RemoteSource, ReadsObjectStorageInEveryFormAndKeepsTheQuery) {
  TestHttpServer server([](const std::string& head) -> std::optional<std::string> {
    std::string p = ReaderPath(head);
    // The "?" belongs to the match: a request that arrives without any query falls through to the
    // 404.
    if (p.starts_with("/json?")) return TestHttpServer::Reply(200, kDoc);
    if (p.starts_with("/b64?")) return TestHttpServer::Reply(200, ui::Base64Encode(kDoc));
    // The line break after the envelope checks that trailing white space does not spoil decoding.
    if (p.starts_with("/aes?")) return TestHttpServer::Reply(200, EncodeOssEnvelope(kDoc, kReaderKey) + "\n");
    return TestHttpServer::Reply(404, "no");
  });
  ServiceHttp http(Options());
  // No resolvers are needed, because sources with an http scheme do not reach the DNS path.
  RemoteSourceReader reader(http, kReaderKey, {});
  for (const char* path : {"/json?v=1&_oss=5", "/b64", "/aes"}) {
    auto r = RunSync(reader.fetchFromUrl(server.url(path)));
    ASSERT_TRUE(r && r->config) << path << ": " << (r ? r->error : "timeout");
    EXPECT_EQ(r->config->hosts, std::vector<std::string>{"h1.example"});
    EXPECT_EQ(r->config->subscribeUa, "sub/2");
    EXPECT_TRUE(r->error.empty());
  }
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(ReaderPath(heads[0]).starts_with("/json?v=1&_oss=")) << heads[0];
  EXPECT_EQ(ReaderPath(heads[0]).find("_oss=5&"), std::string::npos);
  // The new stamp is a present-day millisecond count, which begins with 1, so "_oss=5" could only
  // be the old parameter left in place.
  EXPECT_EQ(ReaderPath(heads[0]).find("_oss=5"), std::string::npos);
  for (const char* h :
       {"User-Agent: browser/1\r\n", "accept: */*\r\n", "Cache-Control: no-cache\r\n", "Pragma: no-cache\r\n"}) {
    EXPECT_NE(heads[1].find(h), std::string::npos) << h << " in " << heads[1];
  }
}

TEST(RemoteSource, NamesEachFailure) {
  std::string inner = ui::Base64Encode(kDoc);
  // Encrypted directly instead of through EncodeOssEnvelope; the reader must refuse this form even
  // though key and vector match.
  std::string unpadded = ui::Base64Encode(ui::Aes128CbcEncrypt(kReaderKey.key, kReaderKey.iv, inner));
  TestHttpServer server([&](const std::string& head) -> std::optional<std::string> {
    std::string p = ReaderPath(head);
    // The body is a valid document, so the failure can come from the status alone.
    if (p.starts_with("/status?")) return TestHttpServer::Reply(503, kDoc);
    if (p.starts_with("/garbage?")) return TestHttpServer::Reply(200, "<html>");
    if (p.starts_with("/deep?")) return TestHttpServer::Reply(200, ui::testing::DocumentNestedTooDeeply());
    if (p.starts_with("/unpadded?")) return TestHttpServer::Reply(200, unpadded);
    if (p.starts_with("/fields?")) return TestHttpServer::Reply(200, R"({"hosts":"one"})");
    // One byte over the limit must fail, while the "/limit" body of exactly kMaxBodyBytes must
    // still be read, which pins the boundary from both sides.
    if (p.starts_with("/over?")) return TestHttpServer::Reply(200, DocOfSize(ServiceHttp::kMaxBodyBytes + 1));
    if (p.starts_with("/limit?")) return TestHttpServer::Reply(200, DocOfSize(ServiceHttp::kMaxBodyBytes));
    return std::nullopt;
  });
  ServiceHttp http(Options());
  RemoteSourceReader reader(http, kReaderKey, {});
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/status", "HTTP 503"},         {"/garbage", "配置解密或解析失败"},
      {"/deep", "配置解密或解析失败"}, {"/unpadded", "配置解密或解析失败"},
      {"/fields", "配置字段解析失败"}, {"/over", "Config data too large, may cause memory overflow"},
  };
  for (const auto& c : cases) {
    auto r = RunSync(reader.fetchFromUrl(server.url(c.path)));
    ASSERT_TRUE(r) << c.path;
    EXPECT_FALSE(r->config) << c.path;
    EXPECT_EQ(r->error, c.error) << c.path;
  }
  auto limit = RunSync(reader.fetchFromUrl(server.url("/limit")));
  ASSERT_TRUE(limit && limit->config) << (limit ? limit->error : "timeout");

  // A port nobody listens on.
  int port = 0;
  {
    // The server lives only in this block; its port number is kept for a connection attempt after
    // it is gone.
    TestHttpServer gone([](const std::string&) { return std::nullopt; });
    port = gone.port();
  }
  auto refused = RunSync(reader.fetchFromUrl("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "无法连接");
}

std::string TxtAnswer(const std::string& payload, int status = 0) {
  // Split in quoted pieces with blanks, as resolvers give long TXT records.
  ui::Json answer = ui::Json::array();
  // An alias record (type 5) comes first, so a reader that did not filter by type would mix its
  // name into the payload.
  answer.push_back({{"name", "cfg.example."}, {"type", 5}, {"data", "alias.example."}});
  // Each record takes 40 characters as two quoted pieces of 20. With 50 characters the second
  // record holds characters 40 to 49 and an empty piece; the start is clamped to the payload size
  // because substr throws beyond it.
  for (size_t i = 0; i < payload.size(); i += 40) {
    answer.push_back({{"name", "cfg.example."},
                      {"type", 16},
                      {"data", "\"" + payload.substr(i, 20) + "\" \"" +
                                   payload.substr(i + 20 < payload.size() ? i + 20 : payload.size(), 20) + "\""}});
  }
  return ui::Json{{"Status", status}, {"Answer", answer}}.dump();
}

TEST(RemoteSource, ReadsTxtRecordsThroughTheResolvers) {
  std::string envelope = EncodeOssEnvelope(kDoc, kReaderKey);
  // First resolver: a DNS error; second: the split answer; fallback: never needed.
  TestHttpServer first([](const std::string&) { return TestHttpServer::Reply(200, R"({"Status":2})"); });
  TestHttpServer second([&](const std::string& head) -> std::optional<std::string> {
    if (ReaderPath(head) != "/dns-query?name=cfg.example&type=TXT") return TestHttpServer::Reply(400, "");
    return TestHttpServer::Reply(200, TxtAnswer(envelope));
  });
  TestHttpServer fallback(
      [&](const std::string&) { return TestHttpServer::Reply(200, TxtAnswer(ui::Base64Encode(kDoc))); });
  ServiceHttp http(Options());
  RemoteSourceReader reader(http, kReaderKey,
                            {first.url("/resolve"), second.url("/dns-query"), fallback.url("/dns-query")},
                            {std::chrono::seconds(1), std::chrono::seconds(1)});
  // The first resolver replies with HTTP 200 but a non-zero Status, which counts as empty. The
  // result therefore comes from the second one, whichever finishes first.
  auto r = RunSync(reader.fetchFromUrl("cfg.example"));
  ASSERT_TRUE(r && r->config) << (r ? r->error : "timeout");
  EXPECT_EQ(r->config->subscribeUa, "sub/2");
  // A name written with a scheme is asked without it.
  auto named = RunSync(reader.fetchFromDnsTxtRecord("https://cfg.example"));
  ASSERT_TRUE(named && *named);
  EXPECT_TRUE(fallback.heads().empty());
  ASSERT_EQ(second.heads().size(), 2u);
  EXPECT_NE(second.heads()[0].find("accept: application/dns-json\r\n"), std::string::npos);
}

TEST(RemoteSource, FallsBackAfterBothRacedResolversGaveNothing) {
  TestHttpServer first([](const std::string&) { return TestHttpServer::Reply(500, ""); });
  // Never replies, so only the raced limit of one second ends this request.
  TestHttpServer silent([](const std::string&) { return std::nullopt; });
  TestHttpServer fallback(
      [](const std::string&) { return TestHttpServer::Reply(200, TxtAnswer(ui::Base64Encode(kDoc))); });
  ServiceHttp http(Options());
  RemoteSourceReader reader(http, kReaderKey,
                            {first.url("/resolve"), silent.url("/dns-query"), fallback.url("/dns-query")},
                            {std::chrono::seconds(1), std::chrono::seconds(2)});
  auto start = ui::Clock::now();
  auto r = RunSync(reader.fetchFromUrl("cfg.example"));
  ASSERT_TRUE(r && r->config) << (r ? r->error : "timeout");
  // The bound is a little under the one-second limit to leave room for timer inaccuracy; asking
  // the fallback right after the first failure would finish far sooner.
  EXPECT_GE(ui::Clock::now() - start, std::chrono::milliseconds(900));  // waited for the silent one
  EXPECT_EQ(fallback.heads().size(), 1u);

  // One server plays all three resolvers: Status 0 with an empty list is a valid answer that
  // yields no text, so even the fallback ends without a configuration.
  TestHttpServer empty([](const std::string&) { return TestHttpServer::Reply(200, R"({"Status":0,"Answer":[]})"); });
  RemoteSourceReader none(http, kReaderKey, {empty.url("/resolve"), empty.url("/dns-query"), empty.url("/dns-query")});
  auto nothing = RunSync(none.fetchFromUrl("cfg.example"));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->config);
  EXPECT_EQ(nothing->error, "DNS TXT 无有效配置");
}

TEST(RemoteSource, TxtAnswersThatCarryNothing) {
  ServiceHttp http(Options());
  RemoteSourceReader reader(http, kReaderKey, {});
  // In order: a non-zero Status, an Answer that is not an array, a record of another type, data
  // that is empty once quotes and blanks are removed, text that does not decode, and a type given
  // as a string instead of a number.
  for (const char* answer :
       {R"({"Status":3,"Answer":[{"type":16,"data":"x"}]})", R"({"Answer":{}})",
        R"({"Answer":[{"type":1,"data":"1.2.3.4"}]})", R"({"Answer":[{"type":16,"data":"\" \""}]})",
        R"({"Answer":[{"type":16,"data":"not-a-document"}]})", R"({"Answer":[{"type":"16","data":"{}"}]})"}) {
    EXPECT_FALSE(reader.processDnsTxtResponse(ui::Json::parse(answer))) << answer;
  }
  // The counterpart to the cases above: the same call accepts a proper answer, so their refusals
  // are not due to the setup.
  EXPECT_TRUE(reader.processDnsTxtResponse(ui::Json::parse(TxtAnswer(ui::Base64Encode(kDoc)))));
  // Quotes are taken out, so a record of plain JSON cannot carry a document.
  EXPECT_FALSE(reader.processDnsTxtResponse(ui::Json::parse(TxtAnswer(kDoc))));
}

TEST(RemoteSource, StampsTheQuery) {
  EXPECT_EQ(WithOssStamp("https://o.example/c.json", 7), "https://o.example/c.json?_oss=7");
  // The old stamp is dropped from the middle, the parameter without a value stays, and the new
  // stamp goes last but before the fragment.
  EXPECT_EQ(WithOssStamp("https://o.example/c.json?a=1&_oss=3&b#f", 7), "https://o.example/c.json?a=1&b&_oss=7#f");
}

}  // namespace
}  // namespace zelk::app
