// The helper end to end, as root: the server on a temporary socket, clients that connect as
// the owner or as strangers (forked children with their own credentials), real core processes
// (a small fake core whose digest the test computes), and the service mode as a separate
// process ended by SIGTERM or SIGINT.
#include "tests/helper/helper_fixture.h"

namespace zelk::helper_linux {
namespace {

using namespace std::chrono_literals;

TEST_F(HelperServiceTest, SocketAndPing) {
  std::ofstream(socket_) << "left over from a previous run";
  StartService();
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, ::getegid());

  Reply ping = Call("GET", "/ping?coreSha256=" + digest_);
  EXPECT_EQ(ping.status, 200u);
  EXPECT_EQ(ping.body, *hub::OwnExecutablePath());
  EXPECT_EQ(ping.headers["x-zelkcloud-helper-protocol"], "6");
  EXPECT_EQ(ping.headers["content-type"], "text/plain; charset=utf-8");

  Reply wrong = Call("GET", "/ping?coreSha256=" + std::string(64, '0'));
  EXPECT_EQ(wrong.status, 409u);
  EXPECT_EQ(wrong.Json(), nlohmann::json::parse(R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})"));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Helper ping rejected a Core SHA256 mismatch"});

  Reply unknown = Call("GET", "/status");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"code":"notFound","message":"Helper endpoint not found"})");
  EXPECT_EQ(Call("HEAD", "/logs").status, 405u);
}

// A client that asks before it sends its body gets the interim reply, and once it has sent
// the body the same answer as a client that did not ask. An HTTP/1.0 client's expectation is
// ignored: it gets the answer alone, on a connection that stays open for the body.
TEST_F(HelperServiceTest, AClientThatExpectsContinueGetsTheInterimReplyThenTheAnswer) {
  StartService();
  const std::string body = R"({"address":1})";
  const std::string plain = Request("POST", "/start", body);
  Client direct(socket_, kOwnerUid, client_gid_, plain);
  Reply expected = Parse(direct.Finish().bytes);
  expected.headers.erase("connection");
  EXPECT_FALSE(expected.body.empty());  // the route's refusal of a bad request

  struct Case {
    std::string version;
    std::string interim;
  } cases[] = {{"HTTP/1.1", "HTTP/1.1 100 Continue\r\n\r\n"}, {"HTTP/1.0", ""}};
  for (const Case& c : cases) {
    std::string head = plain.substr(0, plain.find("\r\n\r\n") + 2) + "Expect: 100-continue\r\n\r\n";
    head.replace(head.find("HTTP/1.1"), 8, c.version);
    Client asking(socket_, kOwnerUid, client_gid_, head, body, Gate::kBeforeSecond);
    asking.WaitSent();
    asking.Open();
    const std::string bytes = asking.Finish().bytes;
    ASSERT_TRUE(bytes.starts_with(c.interim + c.version + " ")) << c.version << ": " << bytes;
    Reply answer = Parse(bytes.substr(c.interim.size()));
    answer.headers.erase("connection");  // HTTP/1.0 closes without saying so
    EXPECT_EQ(answer.status, expected.status) << c.version;
    EXPECT_EQ(answer.headers, expected.headers) << c.version;
    EXPECT_EQ(answer.body, expected.body) << c.version;
  }
}

TEST_F(HelperServiceTest, StrangersAreClosedWithoutAReply) {
  StartService();
  // Members of the socket's group that are not the owner pass the file mode, then the peer
  // check closes them. Root is refused like anyone else.
  struct Case {
    uid_t uid;
    bool sends;
  } cases[] = {{kNobody, false}, {kNobody, true}, {0, false}, {kOwnerUid + 1, true}};
  for (const Case& c : cases) {
    Client client(socket_, c.uid, ::getegid(), c.sends ? Request("GET", "/ping?coreSha256=" + digest_) : "");
    ClientResult r = client.Finish();
    EXPECT_TRUE(r.connected) << c.uid;
    EXPECT_EQ(r.bytes, "") << c.uid;
    // A silent stranger sees a clean end of stream; one that already sent bytes may see the
    // reset that closing unread data causes. Neither gets a byte.
    if (!c.sends) {
      EXPECT_EQ(r.read_error, 0) << c.uid;
    }
  }
  // Nothing was logged and the owner is still served.
  EXPECT_EQ(Call("GET", "/logs").body, "");
  EXPECT_EQ(Call("GET", "/ping?coreSha256=" + digest_).status, 200u);
}

TEST_F(HelperServiceTest, StartsTheCoreAsTheOwnerAndStopsIt) {
  StartService();
  CoreLink link;
  Reply started = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  ASSERT_EQ(started.status, 200u) << started.body;
  nlohmann::json j = started.Json();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j["sessionId"], kSessionA);
  pid_t pid = j["pid"].get<pid_t>();
  ASSERT_GT(pid, 0);

  // Real user and group of the owner; effective and saved ones root. Nothing of the
  // helper's descriptors beyond the three standard streams.
  std::string dir = std::filesystem::path(core_).parent_path().string();
  EXPECT_EQ(link.AcceptCore(), fmt::format("uid={},0,0 gid={},0,0 cwd={} fds=0,1,2", kOwnerUid, kOwnerGid, dir));
  auto status = ProcStatus(pid);
  EXPECT_EQ(status["Uid"], fmt::format("{} 0 0 0", kOwnerUid));
  EXPECT_EQ(status["Gid"], fmt::format("{} 0 0 0", kOwnerGid));
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid)), core_);
  std::ifstream cmdline(fmt::format("/proc/{}/cmdline", pid));
  std::string args(std::istreambuf_iterator<char>(cmdline), {});
  EXPECT_EQ(args, core_ + '\0' + link.Path() + '\0');

  // The core's standard error reaches the message log.
  EXPECT_TRUE(WaitForLog("fake core starting"));

  Reply mismatch = Call("POST", "/stop", StopBody(kSessionB));
  EXPECT_EQ(mismatch.status, 409u);
  EXPECT_EQ(mismatch.body,
            fmt::format(R"({{"sessionId":"{}","stopped":false,"reason":"sessionMismatch"}})", kSessionB));
  EXPECT_TRUE(Alive(pid));

  Reply stopped = Call("POST", "/stop", StopBody(kSessionA));
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, fmt::format(R"({{"sessionId":"{}","stopped":true}})", kSessionA));
  EXPECT_FALSE(Alive(pid));

  Reply again = Call("POST", "/stop", StopBody(kSessionA));
  EXPECT_EQ(again.body, fmt::format(R"({{"sessionId":"{}","stopped":false,"reason":"notRunning"}})", kSessionA));
}

TEST_F(HelperServiceTest, ErrorStreamLinesAndACoreThatExitedByItself) {
  StartService();
  CoreLink link;
  Reply started = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  ASSERT_EQ(started.status, 200u) << started.body;
  ASSERT_FALSE(link.AcceptCore().empty());
  link.Command('l');
  ASSERT_TRUE(WaitForLog("c"));
  auto lines = LogLines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), (std::vector<std::string>{"a", "b", "c"}));

  // It is reaped by the stop, which does not wait for the 3 s.
  auto t0 = std::chrono::steady_clock::now();
  Reply stopped = Call("POST", "/stop", StopBody(kSessionA));
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.Json()["stopped"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(HelperServiceTest, ACoreThatIgnoresSigtermIsKilled) {
  StartService();
  CoreLink link;
  Reply started = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  ASSERT_EQ(started.status, 200u) << started.body;
  pid_t pid = started.Json()["pid"].get<pid_t>();
  ASSERT_FALSE(link.AcceptCore().empty());
  link.Command('i');
  std::this_thread::sleep_for(100ms);  // let it ignore SIGTERM before the stop

  auto t0 = std::chrono::steady_clock::now();
  Reply stopped = Call("POST", "/stop", StopBody(kSessionA));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.Json()["stopped"], true);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4500ms);
  EXPECT_FALSE(Alive(pid));
}

TEST_F(HelperServiceTest, ANewStartReplacesTheRunningCore) {
  StartService();
  CoreLink link_a, link_b;
  Reply a = Call("POST", "/start", StartBody(link_a.Path(), kSessionA));
  ASSERT_EQ(a.status, 200u) << a.body;
  pid_t pid_a = a.Json()["pid"].get<pid_t>();
  ASSERT_FALSE(link_a.AcceptCore().empty());

  Reply b = Call("POST", "/start", StartBody(link_b.Path(), kSessionB));
  ASSERT_EQ(b.status, 200u) << b.body;
  pid_t pid_b = b.Json()["pid"].get<pid_t>();
  EXPECT_FALSE(Alive(pid_a));
  EXPECT_TRUE(Alive(pid_b));
  ASSERT_FALSE(link_b.AcceptCore().empty());

  EXPECT_EQ(Call("POST", "/stop", StopBody(kSessionA)).status, 409u);
  EXPECT_EQ(Call("POST", "/stop", StopBody(kSessionB)).Json()["stopped"], true);
}

TEST_F(HelperServiceTest, ACoreWithAnotherDigestIsRefused) {
  StartService();
  CoreLink link;
  Reply a = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  ASSERT_EQ(a.status, 200u) << a.body;
  pid_t pid_a = a.Json()["pid"].get<pid_t>();
  ASSERT_FALSE(link.AcceptCore().empty());

  // The same program with one byte more: a different digest.
  std::string tampered = dir_ + "/ZelkCloudCore";
  std::filesystem::copy_file(core_, tampered);
  std::ofstream(tampered, std::ios::app) << '\0';
  ::chmod(tampered.c_str(), 0755);
  SetCorePath(tampered);

  Reply refused = Call("POST", "/start", StartBody(link.Path(), kSessionB));
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"code":"coreVerificationFailed","message":"Core executable SHA256 mismatch"})");
  // The previous core was stopped all the same, and none runs now.
  EXPECT_FALSE(Alive(pid_a));
  EXPECT_EQ(Call("POST", "/stop", StopBody(kSessionA)).Json()["reason"], "notRunning");
}

TEST_F(HelperServiceTest, AddressMustBeTheOwnersSocket) {
  StartService();
  CoreLink link;
  ASSERT_EQ(::chown(link.Path().c_str(), 0, 0), 0);
  Reply r = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"code":"invalidRequest","message":"Core address is not a socket owned by the Helper owner"})");
}

TEST_F(HelperServiceTest, MalformedAndOversizedRequests) {
  StartService();
  Client garbage(socket_, kOwnerUid, client_gid_, "NOT HTTP\r\n\r\n");
  Reply bad = Parse(garbage.Finish().bytes);
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.Json()["code"], "invalidRequest");

  Client big(socket_, kOwnerUid, client_gid_,
             "POST /start HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 5000000\r\n\r\n");
  Reply large = Parse(big.Finish().bytes);
  EXPECT_EQ(large.status, 413u);
  EXPECT_EQ(large.Json()["code"], "invalidRequest");
}

TEST_F(HelperServiceTest, KeepAliveServesSeveralRequests) {
  StartService();
  std::string keep = "GET /logs HTTP/1.1\r\nHost: x\r\n\r\n";
  Client client(socket_, kOwnerUid, client_gid_, keep + keep + Request("GET", "/logs"));
  std::string raw = client.Finish().bytes;
  size_t count = 0;
  for (size_t pos = 0; (pos = raw.find("HTTP/1.1 200", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 3u);
}

TEST_F(HelperServiceTest, SigtermDrainsThenStopsTheCore) {
  ServiceProcess service(socket_, core_, digest_);
  client_gid_ = kOwnerGid;
  struct stat sock {};
  ASSERT_EQ(::stat(socket_.c_str(), &sock), 0);
  EXPECT_EQ(sock.st_uid, 0u);
  EXPECT_EQ(sock.st_gid, kOwnerGid);
  CoreLink link;
  Reply started = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  ASSERT_EQ(started.status, 200u) << started.body;
  pid_t core_pid = started.Json()["pid"].get<pid_t>();
  ASSERT_FALSE(link.AcceptCore().empty());

  // One idle connection, and one request caught half-way when the signal arrives.
  Client idle(socket_, kOwnerUid, client_gid_, "");
  idle.WaitSent();
  std::string request = Request("GET", "/logs");
  Client busy(socket_, kOwnerUid, client_gid_, request.substr(0, 20), request.substr(20), Gate::kBeforeSecond);
  busy.WaitSent();
  std::this_thread::sleep_for(300ms);  // both accepted; the busy one is inside its request

  service.Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  ClientResult idle_result = idle.Finish();  // closed at once, without a reply
  EXPECT_EQ(idle_result.bytes, "");
  EXPECT_TRUE(Alive(core_pid));  // the drain is not over: the core still runs
  service.Signal(SIGTERM);       // a second signal changes nothing

  busy.Open();
  Reply finished = Parse(busy.Finish().bytes);
  EXPECT_EQ(finished.status, 200u);
  EXPECT_EQ(finished.headers["connection"], "close");

  EXPECT_EQ(service.WaitExit(5s), 0);
  EXPECT_FALSE(Alive(core_pid));
  // The socket file stays; new connections are refused.
  struct stat st {};
  EXPECT_EQ(::stat(socket_.c_str(), &st), 0);
  Client late(socket_, kOwnerUid, client_gid_, "");
  EXPECT_FALSE(late.Finish().connected);
}

TEST_F(HelperServiceTest, SigintWithoutACore) {
  ServiceProcess service(socket_, core_, digest_);
  client_gid_ = kOwnerGid;
  EXPECT_EQ(Call("GET", "/ping?coreSha256=" + digest_).status, 200u);
  service.Signal(SIGINT);
  EXPECT_EQ(service.WaitExit(5s), 0);
}

TEST_F(HelperServiceTest, StartUpFailsWithoutTheSocketDirectory) {
  ServiceProcess service(dir_ + "/missing/helper.sock", core_, digest_);
  EXPECT_EQ(service.WaitExit(5s), 1);
}

}  // namespace
}  // namespace zelk::helper_linux
