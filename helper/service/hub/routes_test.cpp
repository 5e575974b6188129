// The routes end to end below the transport: each request through Handle, with jobs on the
// blocking pool. Launching real cores is tested in tests/helper.
#include "helper/service/hub/routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zelk::hub {
namespace {

// Digest of the five bytes "hello" that WriteCore writes, with no newline after them.
constexpr const char* kHelloSha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// Has the 32 lowercase hex digits that IsValidSessionId demands, so requests using it get past
// validation.
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

// Runs the handler to completion; the work guard keeps the loop alive while a job runs on
// the blocking pool.
HttpResponse Serve(HelperRoutes& routes, HttpRequest request) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::optional<HttpResponse> out;
  std::exception_ptr err;
  // The completion handler runs inside io.run(). It stores the outcome and then drops the guard,
  // which lets run() return; without the reset the test would hang.
  boost::asio::co_spawn(io, routes.Handle(std::move(request)), [&](std::exception_ptr e, HttpResponse r) {
    err = e;
    if (!e) out.emplace(std::move(r));
    guard.reset();
  });
  io.run();
  // Must come before out is read, since out stays empty when the handler threw.
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

HttpRequest Get(std::string target) { return HttpRequest{"GET", std::move(target), {}, {}}; }
HttpRequest Post(std::string target, std::string body) {
  return HttpRequest{"POST", std::move(target), "application/json", std::move(body)};
}

// Gives each test its own temporary directory and a supervisor that looks for the core there. The
// core file does not exist until a test writes it, so leaving out WriteCore is how a missing core
// is set up.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/helper-routes-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    core_ = dir_ + "/ZelkCloudCore";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds routes over a new supervisor and a new log. log_ then refers to the log of the latest
  // call only, so a test that calls this again starts with an empty log. Passing locate replaces
  // the lookup of the core's path, for example with one that throws. The default reads core_
  // through this when it is called, so the routes must not outlive the fixture.
  HelperRoutes Routes(std::function<HelperResult<std::string>()> locate = {}) {
    if (!locate) locate = [this]() -> HelperResult<std::string> { return core_; };
    CoreImage image{.core_path = std::move(locate), .own_executable = OwnExecutablePath, .sha256 = kHelloSha256};
    log_ = std::make_shared<MessageLog>();
    return HelperRoutes(
        std::make_shared<CoreSupervisor>(std::move(image), log_, [](const char* name) -> std::optional<std::string> {
          // Stands in for the environment with fixed owner IDs, so the result does not depend on
          // the variables of the test process. The string_view makes this a comparison of text;
          // two const char pointers would be compared by address.
          if (std::string_view(name) == kOwnerUidVar) return "54321";
          if (std::string_view(name) == kOwnerGidVar) return "54322";
          return std::nullopt;
        }));
  }
  void WriteCore() {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its mode is set and before it is hashed.
    std::ofstream(core_) << "hello";
    ::chmod(core_.c_str(), 0755);
  }

  std::string dir_, core_;
  std::shared_ptr<MessageLog> log_;
};

// The first digest is the right one in uppercase and is still refused, because the comparison is
// by bytes and not by hex value. The empty one passes the query parser and fails only at this
// comparison.
TEST_F(RoutesTest, PingDigestMismatch) {
  WriteCore();
  auto routes = Routes();
  for (std::string digest :
       {std::string("2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"), std::string("")}) {
    HttpResponse r = Serve(routes, Get("/ping?coreSha256=" + digest));
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})");
    EXPECT_EQ(r.Header("x-zelkcloud-helper-protocol"), "6");
  }
  // One line for each refused ping, two in all.
  EXPECT_EQ(log_->Lines(), std::vector<std::string>(2, "Helper ping rejected a Core SHA256 mismatch"));
}

TEST_F(RoutesTest, PingAnswersTheHelperPathWhenTheCoreIsThere) {
  WriteCore();
  auto routes = Routes();
  HttpResponse r = Serve(routes, Get(std::string("/ping?coreSha256=") + kHelloSha256));
  EXPECT_EQ(r.status, 200u);
  // The body names the helper's own executable and not the core whose presence was checked.
  EXPECT_EQ(r.body, *OwnExecutablePath());
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("x-zelkcloud-helper-protocol"), "6");
  EXPECT_TRUE(log_->Lines().empty());
}

// The digest is correct, so the job gets as far as opening the file, which fails with error number
// 2. The client and the log receive the same text.
TEST_F(RoutesTest, PingWithoutACore) {
  auto routes = Routes();
  HttpResponse r = Serve(routes, Get(std::string("/ping?coreSha256=") + kHelloSha256));
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "No such file or directory (os error 2)");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("x-zelkcloud-helper-protocol"), "6");
  EXPECT_EQ(log_->Lines(), std::vector<std::string>{"Helper ping failed: No such file or directory (os error 2)"});
}

TEST_F(RoutesTest, FailedJobsAnswerWithoutALogLine) {
  // The lookup throws instead of returning an error, so the failure leaves the job as an exception
  // and skips the code in PingJob that logs. The ping needs the correct digest, as otherwise it
  // would be answered before the lookup is called.
  auto routes = Routes([]() -> HelperResult<std::string> { throw std::runtime_error("boom"); });
  HttpResponse ping = Serve(routes, Get(std::string("/ping?coreSha256=") + kHelloSha256));
  EXPECT_EQ(ping.status, 409u);
  EXPECT_EQ(ping.body, "Helper ping task failed: boom");
  EXPECT_EQ(ping.Header("x-zelkcloud-helper-protocol"), "6");

  // Address and session are both valid here, so the request passes the checks and reaches the same
  // throwing lookup through the supervisor. The doubled braces are how fmt writes a literal brace.
  HttpResponse start = Serve(
      routes, Post("/start", fmt::format(R"({{"address":"/tmp/ZelkCloudSocket_1.sock","sessionId":"{}"}})", kSession)));
  EXPECT_EQ(start.status, 500u);
  EXPECT_EQ(start.body, R"({"code":"internalError","message":"Core start task failed: boom"})");
  EXPECT_TRUE(log_->Lines().empty());

  // The fault left the slot lock free and the slot as it was.
  HttpResponse stop = Serve(routes, Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession)));
  EXPECT_EQ(stop.status, 200u);
  EXPECT_EQ(stop.body, fmt::format(R"({{"sessionId":"{}","stopped":false,"reason":"notRunning"}})", kSession));
}

// No core file is written, yet the replies speak only of the parameters, so the checks run before
// anything looks at the core. In the third row both values are bad and the address is the one
// reported. The session IDs fail by being one character short and by having uppercase letters; the
// stop request uses one that is a character too long.
TEST_F(RoutesTest, StartValidationComesFirst) {
  auto routes = Routes();
  struct Case {
    std::string address, session, message;
  } cases[] = {
      {"/tmp/ZelkCloudSocket_.sock", kSession, "invalid Core address"},
      {"/tmp/ZelkCloudSocket_12345678901.sock", kSession, "invalid Core address"},
      {"/tmp/ZelkCloudSocket_1a.sock", "short", "invalid Core address"},
      {"/tmp/ZelkCloudSocket_0.sock", "0123456789abcdef0123456789abcde", "invalid Core session ID"},
      {"/tmp/ZelkCloudSocket_0.sock", "0123456789ABCDEF0123456789abcdef", "invalid Core session ID"},
  };
  for (const Case& c : cases) {
    HttpResponse r =
        Serve(routes, Post("/start", nlohmann::json{{"address", c.address}, {"sessionId", c.session}}.dump()));
    EXPECT_EQ(r.status, 400u) << c.address;
    // ordered_json keeps code before message, matching the order in the reply.
    EXPECT_EQ(r.body, nlohmann::ordered_json({{"code", "invalidRequest"}, {"message", c.message}}).dump());
  }
  HttpResponse stop = Serve(routes, Post("/stop", R"({"sessionId":"0123456789abcdef0123456789abcdef0"})"));
  EXPECT_EQ(stop.status, 400u);
  EXPECT_EQ(stop.body, R"({"code":"invalidRequest","message":"invalid Core session ID"})");
}

// Walks a start through its refusals in the order the supervisor meets them: no core file, a file
// with the wrong content, then a good file but no socket. Each block changes one condition, so
// each reply shows that the step before it passed.
TEST_F(RoutesTest, StartRefusals) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Adding the process ID gives each running test process its own address and keeps the number at
  // ten digits, the longest allowed. A process ID of 1234 gives 4000001234, still within 32
  // unsigned bits.
  const std::string body = fmt::format(R"({{"address":"/tmp/ZelkCloudSocket_{}.sock","sessionId":"{}"}})",
                                       4000000000u + ::getpid(), kSession);
  {
    auto routes = Routes();
    HttpResponse r = Serve(routes, Post("/start", body));
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"j({"code":"coreVerificationFailed","message":"No such file or directory (os error 2)"})j");
  }
  // Readable and executable, so only the digest can be at fault.
  std::ofstream(core_) << "not hello";
  ::chmod(core_.c_str(), 0755);
  {
    auto routes = Routes();
    HttpResponse r = Serve(routes, Post("/start", body));
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"code":"coreVerificationFailed","message":"Core executable SHA256 mismatch"})");
  }
  WriteCore();
  {
    // Verified, but nothing is listening at the address.
    auto routes = Routes();
    HttpResponse r = Serve(routes, Post("/start", body));
    // The error text equals that of the missing core above, but here it concerns the socket. Only
    // the code and the status, 400 instead of 409, tell the two apart.
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"j({"code":"invalidRequest","message":"No such file or directory (os error 2)"})j");
    EXPECT_TRUE(log_->Lines().empty());
  }
}

TEST_F(RoutesTest, StopWithoutACore) {
  auto routes = Routes();
  // The second round shows that a stop with nothing to stop leaves the state unchanged and gets
  // the same answer again.
  for (int i = 0; i < 2; ++i) {
    HttpResponse r = Serve(routes, Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession)));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, fmt::format(R"({{"sessionId":"{}","stopped":false,"reason":"notRunning"}})", kSession));
  }
}

TEST_F(RoutesTest, Logs) {
  auto routes = Routes();
  HttpResponse empty = Serve(routes, Get("/logs"));
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.Header("Cache-Control"), "no-store");
  EXPECT_EQ(empty.Header("Content-Type"), "text/plain; charset=utf-8");
  // Only ping replies carry the protocol header.
  EXPECT_FALSE(empty.Header("x-zelkcloud-helper-protocol").has_value());

  // One message more than the log keeps: of m0 to m100 the oldest, m0, is dropped and 100 lines
  // remain.
  for (int i = 0; i < 101; ++i) log_->log_message("m" + std::to_string(i));
  HttpResponse full = Serve(routes, Get("/logs"));
  std::string expected;
  // Puts the separator before each line except the first, so the expected text has 99 newlines and
  // none at the end.
  for (int i = 1; i < 101; ++i) expected += (i > 1 ? "\n" : "") + ("m" + std::to_string(i));
  EXPECT_EQ(full.body, expected);
}

TEST_F(RoutesTest, RejectionsGoThroughHandle) {
  auto routes = Routes();
  HttpResponse r = Serve(routes, Get("/status"));
  EXPECT_EQ(r.status, 404u);
  HttpRequest text{"POST", "/start", "text/plain", "{}"};
  // The body "{}" would also fail as a start record, with 400; the 500 shows that the content type
  // was judged first.
  EXPECT_EQ(Serve(routes, text).status, 500u);
}

}  // namespace
}  // namespace zelk::hub
