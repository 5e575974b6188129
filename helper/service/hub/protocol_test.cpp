/*
 * Checks the protocol layer with plain values and no socket: strings go into the parsers and
 * validators, and typed records or optionals come out. The later tests compare reply bodies byte
 * for byte, so key order, spacing and message wording are part of what is pinned here. The routing
 * tests chain the two halves, passing a request through MatchRoute and the resulting rejection
 * through handle_rejection. The tests share no state, and most are tables whose failure output
 * names the input concerned.
 */
#include "helper/service/hub/protocol.h"

#include <gtest/gtest.h>

namespace zelk::hub {
namespace {

// The query is split at '&', then names and values are form-decoded, and exactly one pair named
// coreSha256 must remain. An optional without a value in the table means that the whole query is
// refused, while an empty string means that it was accepted with an empty digest. The parser does
// not judge the digest itself, so "abc" passes here and is only refused later by DigestMatches.
TEST(PingQuery, NeedsCoreSha256ExactlyOnce) {
  struct Case {
    std::string query;
    std::optional<std::string> digest;
  } cases[] = {
      {"coreSha256=abc", "abc"},
      {"coreSha256=", ""},
      {"coreSha256", ""},
      {"&coreSha256=x&", "x"},
      {"core%53ha256=a%2Bb+c", "a+b c"},
      {"coreSha256=%zz%4", "%zz%4"},
      {"", std::nullopt},
      {"coreSha256=a&coreSha256=a", std::nullopt},
      {"coreSha256=a&extra=1", std::nullopt},
      {"coresha256=a", std::nullopt},
  };
  // The less obvious rows: empty pieces around '&' are skipped, and a name without '=' has an
  // empty value. Names are decoded before they are compared, so "core%53ha256" matches because %53
  // is 'S'. In the value "a%2Bb+c" the escape gives a literal plus and the bare plus gives a
  // space, hence "a+b c". Malformed escapes such as %zz and a cut-off %4 stay as they are. A
  // repeated name fails even when both values are equal.
  for (const Case& c : cases) {
    auto p = ParsePingQuery(c.query);
    // This has to be an ASSERT, because the comparison below reads c.digest, which holds a value
    // only if both sides agree.
    ASSERT_EQ(p.has_value(), c.digest.has_value()) << c.query;
    if (p) {
      EXPECT_EQ(p->coreSha256, *c.digest) << c.query;
    }
  }
}

TEST(StartParams, AcceptsOnlyTheExactRecord) {
  // Whitespace around the object and the order of the keys do not matter.
  auto ok = ParseStartParams(R"( {"sessionId":"s","address":"/tmp/a"} )");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->address, "/tmp/a");
  EXPECT_EQ(ok->sessionId, "s");

  // The rows cover an extra key, a missing key, values that are not strings, duplicate keys, a
  // top-level array, trailing data after the object, a truncated object, text that is not JSON, an
  // empty body and a string with a byte that is not UTF-8. The row with address given twice beside
  // a sessionId matters most: a parser that quietly kept one of the two values would accept it.
  const char* bad[] = {
      R"({"address":"a","sessionId":"s","extra":"x"})",
      R"({"address":"a"})",
      R"({"address":1,"sessionId":"s"})",
      R"({"address":null,"sessionId":"s"})",
      R"({"address":"a","sessionId":{"x":"y"}})",
      R"({"address":"a","address":"b"})",
      R"({"address":"a","sessionId":"s","address":"b"})",
      R"(["a","s"])",
      R"({"address":"a","sessionId":"s"} {})",
      R"({"address":"a","sessionId":"s")",
      "not json",
      "",
      "{\"address\":\"\xff\",\"sessionId\":\"s\"}",
  };
  for (const char* body : bad) EXPECT_FALSE(ParseStartParams(body).has_value()) << body;
}

// The rules are those of the start record. The address key, required there, counts as an extra key
// here and makes the body invalid.
TEST(StopParams, OneSessionId) {
  auto ok = ParseStopParams(R"({"sessionId":"abc"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->sessionId, "abc");
  EXPECT_FALSE(ParseStopParams(R"({})").has_value());
  EXPECT_FALSE(ParseStopParams(R"({"sessionId":"a","address":"b"})").has_value());
  EXPECT_FALSE(ParseStopParams(R"({"sessionId":true})").has_value());
}

// The whole string has to match, so text before "/tmp" or after ".sock" fails, including a path
// that continues with "/../..". The digit count is tested at both edges: none fails, 1 and 10
// pass, 11 fails. The number is not otherwise interpreted, so 0 is valid, but a minus sign is not
// a digit.
TEST(Validation, CoreAddress) {
  struct Case {
    std::string address;
    bool valid;
  } cases[] = {
      {"/tmp/ZelkCloudSocket_0.sock", true},          {"/tmp/ZelkCloudSocket_1234.sock", true},
      {"/tmp/ZelkCloudSocket_1234567890.sock", true}, {"/tmp/ZelkCloudSocket_12345678901.sock", false},
      {"/tmp/ZelkCloudSocket_.sock", false},          {"/tmp/ZelkCloudSocket_12a4.sock", false},
      {"/tmp/ZelkCloudSocket_12.sock2", false},       {"x/tmp/ZelkCloudSocket_12.sock", false},
      {"/tmp/ZelkCloudSocket_-1.sock", false},        {"/tmp/ZelkCloudSocket_1.sock/../../etc/shadow", false},
      {"/run/ZelkCloudSocket_1.sock", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidCoreAddress(c.address), c.valid) << c.address;
}

// A session ID is tried at 32 characters, then one short, one over, and with uppercase letters,
// which are refused. DigestMatches also needs the 64-character length, so two equal strings do not
// match when both are empty or both have 63 characters. That keeps an empty built-in digest from
// matching an empty query value.
TEST(Validation, SessionIdAndDigest) {
  EXPECT_TRUE(IsValidSessionId("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsValidSessionId("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(IsValidSessionId("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(IsValidSessionId("0123456789ABCDEF0123456789abcdef"));

  std::string digest(64, 'a');
  EXPECT_TRUE(DigestMatches(digest, digest));
  EXPECT_FALSE(DigestMatches(std::string(64, 'A'), digest));
  EXPECT_FALSE(DigestMatches("", ""));
  EXPECT_FALSE(DigestMatches(digest.substr(1), digest.substr(1)));
}

TEST(Replies, RecordsAreCompactJsonInKeyOrder) {
  // The reply records go through ordered_json, which keeps insertion order; the plain
  // nlohmann::json type would sort the keys and put "pid" before "sessionId".
  EXPECT_EQ(ToJson(StartResponse{"ab", 42}).dump(), R"({"sessionId":"ab","pid":42})");
  // An unset reason leaves the key out altogether instead of writing null.
  EXPECT_EQ(ToJson(StopResponse{"ab", true, std::nullopt}).dump(), R"({"sessionId":"ab","stopped":true})");
  EXPECT_EQ(ToJson(StopResponse{"ab", false, "notRunning"}).dump(),
            R"({"sessionId":"ab","stopped":false,"reason":"notRunning"})");

  HttpResponse plain = error_response("notFound", "Helper endpoint not found", 404);
  EXPECT_EQ(plain.status, 404u);
  EXPECT_EQ(plain.body, R"({"code":"notFound","message":"Helper endpoint not found"})");
  // The lookup uses a lowercase name on purpose, to cover the case-insensitive match in Header.
  EXPECT_EQ(plain.Header("content-type"), "application/json");
  EXPECT_FALSE(plain.Header(kProtocolHeader).has_value());

  // An error made from an errno value carries the number twice, in the text and as
  // details.osError. The error built from text alone, below, has no number, and then the whole
  // details object is absent.
  HttpResponse launch = launch_failure_response(HelperError::FromErrno(13));
  EXPECT_EQ(launch.status, 500u);
  EXPECT_EQ(launch.body,
            R"j({"code":"processLaunchFailed","message":"Permission denied (os error 13)","details":{"osError":13}})j");
  HttpResponse no_os = launch_failure_response(HelperError("ZELKCLOUD_HELPER_OWNER_UID is not set"));
  EXPECT_EQ(no_os.body, R"({"code":"processLaunchFailed","message":"ZELKCLOUD_HELPER_OWNER_UID is not set"})");

  // A message with bytes that are not UTF-8 (a path from the system) is replaced, not thrown.
  HttpResponse odd = error_response("coreVerificationFailed", "bad \xff path", 409);
  // The single byte 0xFF comes out as the three bytes EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD.
  EXPECT_EQ(odd.body, "{\"code\":\"coreVerificationFailed\",\"message\":\"bad \xEF\xBF\xBD path\"}");
}

TEST(Replies, PingCarriesTheProtocolHeader) {
  HttpResponse ok = ping_response(true, "/usr/lib/zelk/NimbraHelperService");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "/usr/lib/zelk/NimbraHelperService");
  EXPECT_EQ(ok.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ok.Header("x-zelkcloud-helper-protocol"), "6");
  HttpResponse failed = ping_response(false, "No such file or directory (os error 2)");
  EXPECT_EQ(failed.status, 409u);
  EXPECT_EQ(failed.Header("x-zelkcloud-helper-protocol"), "6");
}

// Leaving out ct gives a request with no Content-Type at all, which routing treats differently
// from a wrong one.
HttpRequest Req(std::string method, std::string target, std::optional<std::string> ct = {}, std::string body = {}) {
  return HttpRequest{std::move(method), std::move(target), std::move(ct), std::move(body)};
}

// Pins which rejection wins when several could apply. A known path with the wrong method gives 405
// even if its query is good, as in POST /ping. For POST /start, "text/plain" gives the same reply
// with a valid body and with "not json", so the media type is judged before the body. A missing
// Content-Type does not count as wrong: the /stop row goes on to the body and fails there with
// 400.
TEST(Routing, RejectionsMapToTheirReplies) {
  const std::string start_body =
      R"({"address":"/tmp/ZelkCloudSocket_1.sock","sessionId":"0123456789abcdef0123456789abcdef"})";
  struct Case {
    HttpRequest request;
    unsigned status;
    std::string body;
    // Expected only for an invalid ping query; the 405 for POST /ping goes without the header.
    bool protocol_header;
  } cases[] = {
      {Req("GET", "/status"), 404, R"({"code":"notFound","message":"Helper endpoint not found"})", false},
      {Req("GET", "/"), 404, R"({"code":"notFound","message":"Helper endpoint not found"})", false},
      {Req("GET", "/ping/x"), 404, R"({"code":"notFound","message":"Helper endpoint not found"})", false},
      {Req("POST", "/status"), 404, R"({"code":"notFound","message":"Helper endpoint not found"})", false},
      {Req("GET", "/ping"), 400, R"({"code":"invalidRequest","message":"invalid ping query"})", true},
      {Req("GET", "/ping?coreSha256=a&coreSha256=a"), 400,
       R"({"code":"invalidRequest","message":"invalid ping query"})", true},
      {Req("POST", "/start", "application/json", R"({"address":"a"})"), 400,
       R"({"code":"invalidRequest","message":"invalid JSON request body"})", false},
      {Req("POST", "/stop", std::nullopt, "nope"), 400,
       R"({"code":"invalidRequest","message":"invalid JSON request body"})", false},
      {Req("GET", "/start"), 405,
       R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})", false},
      {Req("POST", "/ping?coreSha256=x"), 405,
       R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})", false},
      {Req("HEAD", "/logs"), 405,
       R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})", false},
      {Req("POST", "/start", "text/plain", start_body), 500,
       R"({"code":"internalError","message":"unhandled Helper request rejection"})", false},
      {Req("POST", "/start", "text/plain", "not json"), 500,
       R"({"code":"internalError","message":"unhandled Helper request rejection"})", false},
  };
  for (const Case& c : cases) {
    auto routed = MatchRoute(c.request);
    // Calling error() on an expected that holds a value is undefined, so a request that is
    // accepted by mistake must end the test here.
    ASSERT_FALSE(routed.has_value()) << c.request.method << " " << c.request.target;
    HttpResponse r = handle_rejection(routed.error());
    EXPECT_EQ(r.status, c.status) << c.request.method << " " << c.request.target;
    EXPECT_EQ(r.body, c.body) << c.request.method << " " << c.request.target;
    EXPECT_EQ(r.Header(kProtocolHeader).has_value(), c.protocol_header) << c.request.target;
  }
}

TEST(Routing, AcceptedRequests) {
  const std::string start_body =
      R"({"address":"/tmp/ZelkCloudSocket_1.sock","sessionId":"0123456789abcdef0123456789abcdef"})";
  auto ping = MatchRoute(Req("GET", "/ping?coreSha256=ab"));
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->route, Route::kPing);
  // std::get throws if the variant holds another record, so this also checks that the record
  // belongs to the route.
  EXPECT_EQ(std::get<PingParams>(ping->params).coreSha256, "ab");

  // Three headers count as JSON: none, the exact type, and a differently cased type with a charset
  // parameter.
  for (std::optional<std::string> ct : {std::optional<std::string>(), std::optional<std::string>("application/json"),
                                        std::optional<std::string>("Application/JSON; charset=utf-8")}) {
    // Only /ping reads its query; /start and, further down, /logs accept one and ignore it.
    auto start = MatchRoute(Req("POST", "/start?ignored=1", ct, start_body));
    ASSERT_TRUE(start.has_value()) << ct.value_or("(none)");
    EXPECT_EQ(start->route, Route::kStart);
    EXPECT_EQ(std::get<StartParams>(start->params).address, "/tmp/ZelkCloudSocket_1.sock");
  }

  auto logs = MatchRoute(Req("GET", "/logs?x"));
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(logs->route, Route::kLogs);
  // A target in absolute form, with scheme and host, is routed by its path alone.
  auto absolute = MatchRoute(Req("GET", "http://NimbraHelperService/logs"));
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->route, Route::kLogs);
}

}  // namespace
}  // namespace zelk::hub
