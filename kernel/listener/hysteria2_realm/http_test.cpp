/*
 * Runs the realm service on a loopback port and drives it with the curl command, plus a raw socket
 * for the slow client. The fixture starts a fresh server for each test, and its Curl helper splits
 * the output into body and status. The main test plays both sides of a rendezvous: it registers,
 * holds an event stream open, connects from a second thread and answers from the first.
 */
#include "kernel/listener/hysteria2_realm/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel/listener/hysteria2_realm/test_values.h"

#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/loop.h"
#include "kernel/listener/hysteria2_realm/listener.h"

namespace zelk::hysteria2_realm {
namespace {

using namespace testvalues;
const std::string& kPunchNonce = kMixedCaseNonce;

bool HaveCurl() { return std::system("command -v curl >/dev/null 2>&1") == 0; }

class RealmHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    // No global limit, at most four realms per IP, no proxy header and the default realm name
    // pattern.
    auto srv = server::newServer(kToken, 0, 4, "", std::nullopt);
    ASSERT_TRUE(srv.has_value());
    lc_ = std::make_shared<listener::inbound::ListenConfig>(loop_.Executor(), 0);
    auto l = New(*lc_, "127.0.0.1:0", listener::config::TLSServer{}, *srv);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = *l;
    // Port 0 lets the system pick a free port, so the real address has to be read back from the
    // listener.
    base_ = "http://" + listener_->AddrList().front();
  }
  void TearDown() override {
    // This also runs after a skipped SetUp, when no listener was created.
    if (listener_) (void)listener_->Close();
  }

  // The body and then the status on the last line.
  std::pair<std::string, int> Curl(const std::string& method, const std::string& path, const std::string& token,
                                   const std::string& body = "") {
    // curl appends a newline and the status to the body. A 204 therefore prints "\n204", which
    // splits into "" and 204, while a JSON body keeps its own final newline. The body is put
    // between single quotes for the shell, so it must not contain one.
    std::string cmd = "curl -s --max-time 30 -X " + method + " -w '\\n%{http_code}' ";
    if (!token.empty()) cmd += "-H 'Authorization: Bearer " + token + "' ";
    if (!body.empty()) cmd += "-H 'Content-Type: application/json' --data-binary '" + body + "' ";
    auto out = zelk::testing::CommandOutput(cmd + "'" + base_ + path + "'");
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {out, 0};
    return {out.substr(0, nl), std::atoi(out.c_str() + nl + 1)};
  }

  // Declared first and so destroyed last, after the configuration and the listener that use its
  // executor.
  zelk::testing::Loop loop_;
  std::shared_ptr<listener::inbound::ListenConfig> lc_;
  std::shared_ptr<Listener> listener_;
  std::string base_;
};

// Reads lines of a running command until one equals `want`; false at its end.
bool ReadUntil(FILE* p, const std::string& want, std::string& seen) {
  // fgets blocks until a line arrives, so this waits for an event that has not been sent yet. What
  // was read is kept in `seen` for the failure message.
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    seen += line;
    if (std::string(line) == want + "\n") return true;
  }
  return false;
}

TEST_F(RealmHTTPTest, ServerAndClientMeetThroughTheRendezvous) {
  auto [reg, regStatus] = Curl("POST", "/v1/home", kToken, R"({"addresses":["198.51.100.7:4433"]})");
  ASSERT_EQ(regStatus, 200) << reg;
  auto session = nlohmann::json::parse(reg)["session_id"].get<std::string>();

  // -N turns off curl's output buffering; without it an event could sit in curl while the test
  // waits for it.
  FILE* events = ::popen(
      ("curl -sN --max-time 60 -H 'Authorization: Bearer " + session + "' '" + base_ + "/v1/home/events'").c_str(),
      "r");
  ASSERT_NE(events, nullptr);
  // The ack of a heartbeat shows that the stream is open.
  std::string seen;
  std::string ack;
  for (int i = 0; i < 100 && ack.empty(); ++i) {
    auto [hb, hbStatus] = Curl("POST", "/v1/home/heartbeat", session);
    ASSERT_EQ(hbStatus, 200) << hb;
    EXPECT_EQ(hb, "{\"ttl\":60}\n");
    if (ReadUntil(events, "event: heartbeat_ack", seen)) ack = seen;
  }
  ASSERT_FALSE(ack.empty()) << seen;

  // The connect call does not return before it is answered or times out, so it needs its own
  // thread while this one acts as the registered server.
  auto connect = std::async(std::launch::async, [&] {
    return Curl("POST", "/v1/home/connect", kToken,
                nlohmann::json{{"addresses", {"203.0.113.5:5000"}}, {"nonce", kPunchNonce}, {"obfs", kObfs}}.dump());
  });
  seen.clear();
  ASSERT_TRUE(ReadUntil(events, "event: punch", seen)) << seen;
  // The line after the event name is its data: the connecting client's addresses, nonce and obfs,
  // with sorted keys.
  char data[4096];
  ASSERT_NE(std::fgets(data, sizeof data, events), nullptr);
  EXPECT_EQ(std::string(data), "data: {\"addresses\":[\"203.0.113.5:5000\"],\"nonce\":\"" + kPunchNonce +
                                   "\",\"obfs\":\"" + kObfs + "\"}\n");

  // The session id is the token here, not the realm token, and the nonce in the path selects the
  // waiting attempt.
  auto [resp, respStatus] =
      Curl("POST", "/v1/home/connects/" + kPunchNonce, session, R"({"addresses":["198.51.100.8:9"]})");
  EXPECT_EQ(respStatus, 204) << resp;
  EXPECT_EQ(resp, "");
  auto [got, gotStatus] = connect.get();
  EXPECT_EQ(gotStatus, 200) << got;
  // The connecting client gets the address from the answer, port 9, and not the one given at
  // registration, port 4433.
  EXPECT_EQ(nlohmann::json::parse(got),
            (nlohmann::json{{"addresses", {"198.51.100.8:9"}}, {"nonce", kPunchNonce}, {"obfs", kObfs}}));

  auto [del, delStatus] = Curl("DELETE", "/v1/home", session);
  EXPECT_EQ(delStatus, 204) << del;
  // The stream ends with the session.
  while (std::fgets(data, sizeof data, events) != nullptr) {
  }
  // curl exits with 0 because the chunked body was ended properly; a connection cut in the middle
  // would give another code.
  EXPECT_EQ(::pclose(events), 0);
  EXPECT_EQ(Curl("POST", "/v1/home/heartbeat", session).second, 401);
}

// Nobody reads the events or answers, so the connect waits its full time and then falls back on
// the addresses from the registration.
TEST_F(RealmHTTPTest, ConnectWithoutAnAnswerGetsTheRegisteredAddresses) {
  ASSERT_EQ(Curl("POST", "/v1/quiet", kToken, R"({"addresses":["198.51.100.7:4433"]})").second, 200);
  auto [got, status] =
      Curl("POST", "/v1/quiet/connect", kToken,
           nlohmann::json{{"addresses", {"203.0.113.5:5000"}}, {"nonce", kPunchNonce}, {"obfs", kObfs}}.dump());
  EXPECT_EQ(status, 200) << got;
  EXPECT_EQ(nlohmann::json::parse(got)["addresses"], nlohmann::json({"198.51.100.7:4433"}));
}

TEST_F(RealmHTTPTest, RoutingErrorsAndBodyLimit) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // Valid JSON, but over the 4096-byte limit, so it is left unread and reported as invalid json.
  const std::string big = R"({"addresses":["1.1.1.1:1"],"pad":")" + std::string(5000, 'x') + "\"}";
  const Case cases[] = {
      {"GET", "/v2/home", "", 404, R"({"error":"not_found","message":"unknown path"})"},
      {"GET", "/v1/home/nothing", "", 404, R"({"error":"not_found","message":"unknown path"})"},
      {"PUT", "/v1/home", "", 405, R"({"error":"bad_request","message":"method not allowed"})"},
      {"POST", "/v1/home/events", "", 405, R"({"error":"bad_request","message":"method not allowed"})"},
      {"GET", "/v1/home/connect", "", 405, R"({"error":"bad_request","message":"method not allowed"})"},
      {"POST", "/v1/-bad", R"({"addresses":["1.1.1.1:1"]})", 400,
       R"({"error":"bad_request","message":"invalid realm name"})"},
      {"POST", "/v1/home", big, 400, R"({"error":"bad_request","message":"invalid json"})"},
      {"GET", "/v1/home/events", "", 401, R"({"error":"invalid_token","message":"invalid session token"})"},
  };
  for (const auto& c : cases) {
    // Only a POST to /v1/home carries the token. The other cases thus show that path, method and
    // realm name are checked before any token, and that a good name without a token gives 401.
    auto [body, status] = Curl(c.method, c.path, c.method == "POST" && c.path == "/v1/home" ? kToken : "", c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(body, c.reply + "\n") << c.method << " " << c.path;
  }
}

TEST_F(RealmHTTPTest, ASlowRequestHeadLosesTheConnection) {
  // Set before connecting, because the server loads the value when it starts to wait for a request
  // head.
  setHeaderReadTimeout(std::chrono::milliseconds(200));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  auto addr = *netio::ParseAddrPort("tcp", listener_->AddrList().front());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::send(fd, "POST /v1/x HTTP/1.1\r\n", 22, 0), 22);
  // Bounds the test: if the server kept the connection open, recv would fail with -1 after 30 s
  // instead of returning 0.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b[64];
  EXPECT_EQ(::recv(fd, b, sizeof b, 0), 0);  // closed without a reply, well before 30 s
  ::close(fd);
  // The timeout is shared by the whole process, so later tests need the default back.
  setHeaderReadTimeout(std::chrono::seconds(10));
}

}  // namespace
}  // namespace zelk::hysteria2_realm
