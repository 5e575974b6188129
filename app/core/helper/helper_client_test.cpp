// The helper client against a scripted helper on a Unix socket: readiness answers and their
// log lines, and the mapping of start and stop replies.
#include "app/core/helper/helper_client.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/common/print/print.h"
#include "app/core/helper/fake_helper.h"

namespace zelk::app {
namespace {

using testing::FakeHelper;
using ui::testing::Wait;

// Thirty-two lowercase hex digits, the shape IsValidSessionId accepts, so a rejected reply in
// these tests is due to the reply and not to the id that was sent.
const std::string kSession(32, 'b');
const std::string kDigest(64, 'c');

// Runs each test against a scripted helper on a real Unix socket. Members are built in declaration
// order, so socket and reply exist before helper, whose initializer and callback use them. They
// are also destroyed after it.
struct HelperClientFixture : ::testing::Test {
  // The process id keeps test processes running side by side from listening on the same path.
  std::string socket = "/tmp/zelk-helper-client-" + std::to_string(::getpid()) + ".sock";
  std::string reply;  // what the helper answers next
  FakeHelper helper{socket, [this](const std::string&, const std::string&) { return reply; }};
  int digest_reads = 0;
  std::vector<std::string> logs;

  void SetUp() override {
    // A failed assertion here ends SetUp, and GoogleTest then skips the test body, so no case runs
    // without a listening helper.
    ASSERT_TRUE(helper.Listening());
    ui::commonPrint().SetSink([this](ui::PrintLevel, const std::string& t) { logs.push_back(t); });
  }
  // The sink captures this fixture, which GoogleTest destroys after each test, so it must be
  // replaced before a later log call could reach it.
  void TearDown() override { ui::commonPrint().SetSink({}); }
  HelperClientOptions Options() {
    HelperClientOptions o;
    o.socketPath = socket;
    // Spelled with dot segments on purpose. It resolves to /opt/zelk/NimbraHelperService, the path
    // the ready case returns, so that case passes only if the two spellings count as the same
    // file.
    o.expectedHelperPath = [] { return std::string("/opt/zelk/./bin/../NimbraHelperService"); };
    o.readCoreSha256 = [this] {
      ++digest_reads;
      return std::optional<std::string>(kDigest);
    };
    return o;
  }
};

TEST_F(HelperClientFixture, ReadinessAnswersAndLogs) {
  struct Case {
    std::string reply;
    HelperReadiness expected;
    std::string log;  // empty: none
  };
  // The first row also ends its path with a newline and must still be ready. The next two rows
  // spoil one thing each, the path or the protocol, so both have to match. The three 409 rows
  // separate a known JSON code, a plain text body and a body with neither, and the last of these
  // sends no protocol value, hence "protocol null".
  const Case cases[] = {
      {FakeHelper::Http(200, "/opt/zelk/NimbraHelperService\n", "6", "text/plain"), HelperReadiness::ready, ""},
      {FakeHelper::Http(200, "/usr/bin/NimbraHelperService", "6", "text/plain"), HelperReadiness::notReady,
       "helper executable path mismatch"},
      {FakeHelper::Http(200, "/opt/zelk/NimbraHelperService", "5", "text/plain"), HelperReadiness::notReady,
       "helper protocol mismatch: 5"},
      {FakeHelper::Http(409, R"({"code":"coreSha256Mismatch","message":"m"})", "6"), HelperReadiness::notReady,
       "Helper Core SHA256 mismatch"},
      {FakeHelper::Http(409, "no access", "6", "text/plain"), HelperReadiness::notReady,
       "helper could not access the Core executable"},
      {FakeHelper::Http(409, "{}"), HelperReadiness::notReady,
       "helper returned an unrecognized conflict (protocol null)"},
      {FakeHelper::Http(500, "{}", "6"), HelperReadiness::notReady, "helper ping returned HTTP 500 (protocol 6)"},
  };
  // One client serves all the rows, because the digest cache under test lives in the client. A new
  // client for each row would read the digest seven times.
  HelperClient client(Options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    reply = c.reply;
    // Lines left from the previous row would break the exact comparison below, which allows a
    // single line and no others.
    logs.clear();
    EXPECT_EQ(Wait(client.readiness()), c.expected);
    if (c.log.empty()) {
      EXPECT_TRUE(logs.empty());
    } else {
      EXPECT_EQ(logs, std::vector<std::string>{c.log});
    }
  }
  auto requests = helper.Requests();
  // Equal counts show that each readiness call sent exactly one request, with no retry after a
  // failure. The assertion also guards the index into requests that follows.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].first, "GET /ping?coreSha256=" + kDigest + " HTTP/1.1");
  EXPECT_EQ(digest_reads, 1);  // read once, then cached
}

TEST_F(HelperClientFixture, StartRepliesAreCheckedAndMapped) {
  struct Case {
    std::string reply;
    std::string code;  // empty: success with pid 321
    std::string message;
  };
  // The valid reply: it echoes the session id that was sent and has a positive pid. The rejected
  // rows vary its id, pid, document shape or status.
  const std::string ok = R"({"sessionId":")" + kSession + R"(","pid":321})";
  // An id of 32 'd' characters is well formed but not the one requested, so the reply must match
  // the request and not just look valid. Status 201 fails even with the valid body. A 500 with a
  // JSON error keeps the helper's own code and message, while a 500 with plain text becomes
  // transportError.
  const Case cases[] = {
      {FakeHelper::Http(200, ok), "", ""},
      {FakeHelper::Http(200, R"({"sessionId":")" + std::string(32, 'd') + R"(","pid":321})"), "invalidResponse",
       "Helper returned an invalid start response"},
      {FakeHelper::Http(200, R"({"sessionId":")" + kSession + R"(","pid":0})"), "invalidResponse",
       "Helper returned an invalid start response"},
      {FakeHelper::Http(200, "[1]"), "invalidResponse", "Helper returned an invalid start response"},
      {FakeHelper::Http(200, ui::testing::DocumentNestedTooDeeply()), "invalidResponse",
       "Helper returned an invalid start response"},
      {FakeHelper::Http(201, ok), "unexpectedStatus", "Helper start returned HTTP 201"},
      {FakeHelper::Http(500, R"({"code":"processLaunchFailed","message":"no","details":{"osError":13}})"),
       "processLaunchFailed", "no"},
      {FakeHelper::Http(500, "oops", std::nullopt, "text/plain"), "transportError", "Helper start request failed"},
  };
  HelperClient client(Options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    reply = c.reply;
    auto r = Wait(client.start("/tmp/ZelkCloudSocket_7.sock", kSession)).value();
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, (HelperStartResponse{kSession, 321}));
      continue;
    }
    ASSERT_FALSE(r);
    auto* he = r.error().As<HelperException>();
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->code, c.code);
    EXPECT_EQ(he->message, c.message);
    // The details object has to survive the mapping too. In this row the osError value 13 from the
    // reply is read back from the exception.
    if (c.code == "processLaunchFailed") EXPECT_EQ(he->details["osError"], 13);
  }
  auto first = helper.Requests().at(0);
  EXPECT_EQ(first.first, "POST /start HTTP/1.1");
  // Both sides are compared as parsed JSON, so key order and spacing in the request body do not
  // matter, but an extra or absent field fails.
  EXPECT_EQ(Json::parse(first.second), (Json{{"address", "/tmp/ZelkCloudSocket_7.sock"}, {"sessionId", kSession}}));
}

TEST_F(HelperClientFixture, StopRepliesAreCheckedAndMapped) {
  struct Case {
    std::string reply;
    std::optional<bool> stopped;  // none: fails with the code
    std::string code;
  };
  const std::string id = R"("sessionId":")" + kSession + R"(")";
  // A reply of false with reason notRunning is a success that stopped nothing, while true with the
  // same reason contradicts itself and is rejected. The string "yes" is not accepted as a boolean.
  // The 409 body has no code field, so the expected code comes from its reason.
  const Case cases[] = {
      {FakeHelper::Http(200, "{" + id + R"(,"stopped":true})"), true, ""},
      {FakeHelper::Http(200, "{" + id + R"(,"stopped":false,"reason":"notRunning"})"), false, ""},
      {FakeHelper::Http(200, "{" + id + R"(,"stopped":true,"reason":"notRunning"})"), std::nullopt, "invalidResponse"},
      {FakeHelper::Http(200, "{" + id + R"(,"stopped":"yes"})"), std::nullopt, "invalidResponse"},
      {FakeHelper::Http(409, R"({"reason":"sessionMismatch"})"), std::nullopt, "sessionMismatch"},
  };
  HelperClient client(Options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    reply = c.reply;
    auto r = Wait(client.stop(kSession)).value();
    // Tests whether a value is present, not whether it is true. The second row holds false, which
    // still means that the call succeeds, and the next check compares the value itself.
    if (c.stopped) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->stopped, *c.stopped);
      continue;
    }
    ASSERT_FALSE(r);
    auto* he = r.error().As<HelperException>();
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->code, c.code);
    if (c.code == "sessionMismatch") {
      EXPECT_EQ(he->message, "Helper refused to stop the requested Core session");
      EXPECT_EQ(he->details, (Json{{"reason", "sessionMismatch"}}));
    }
  }
  EXPECT_EQ(Json::parse(helper.Requests().at(0).second), (Json{{"sessionId", kSession}}));

  // A copy of the options with a socket path that the scripted helper does not serve, so the
  // request fails at the connection and not through a reply.
  HelperClientOptions gone = Options();
  gone.socketPath = "/tmp/zelk-no-helper-" + std::to_string(::getpid()) + ".sock";
  HelperClient unreachable(gone);
  auto r = Wait(unreachable.stop(kSession)).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<HelperException>()->code, "transportError");
  EXPECT_EQ(r.error().As<HelperException>()->message, "Helper stop request failed");
}

TEST(HelperSessionId, ThirtyTwoLowerCaseHexDigits) {
  EXPECT_TRUE(IsValidSessionId("0123456789abcdef0123456789abcdef"));
  // In order: empty, 31 digits, 33 digits, upper case letters, a 'g', and 31 digits followed by a
  // newline. The last has the right length of 32, so a length check alone would let it through.
  for (const std::string no :
       {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0", "0123456789ABCDEF0123456789abcdef",
        "0123456789abcdeg0123456789abcdef", "0123456789abcdef0123456789abcde\n"}) {
    EXPECT_FALSE(IsValidSessionId(no)) << no;
  }
}

}  // namespace
}  // namespace zelk::app
