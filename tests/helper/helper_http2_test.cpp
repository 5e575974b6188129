// The helper over HTTP/2 with prior knowledge, against curl: every route answers as it does
// over HTTP/1.1, and a shutdown sends GOAWAY and lets the open streams finish. Streams of one
// connection served side by side are shown with hand-written frames: Debian's curl 7.88.1
// fails a second request on a reused prior-knowledge connection before it sends it.
#include "tests/helper/helper_fixture.h"

namespace zelk::helper_linux {
namespace {

using namespace std::chrono_literals;

struct RouteCase {
  std::string method;
  std::string target;
  std::string body;
  std::optional<std::string> content_type;
};

// The same request through curl over HTTP/2.
Reply CallHttp2(const std::string& socket, gid_t gid, const RouteCase& c) {
  std::vector<std::string> args = CurlHttp2(socket);
  args.push_back("-i");
  if (c.method == "HEAD") {
    args.push_back("--head");
  } else {
    args.insert(args.end(), {"-X", c.method});
  }
  if (!c.body.empty()) {
    args.insert(args.end(), {"--data-binary", c.body});
    // curl's default form type is removed when the case has none.
    args.insert(args.end(), {"-H", "Content-Type:" + (c.content_type ? " " + *c.content_type : "")});
  }
  args.push_back("http://localhost" + c.target);
  ProgramResult r = RunAs(kOwnerUid, gid, std::move(args));
  EXPECT_EQ(r.status, 0) << c.method << ' ' << c.target;
  EXPECT_TRUE(r.out.starts_with("HTTP/2 ")) << r.out;
  return Parse(r.out, c.method == "HEAD");
}

TEST_F(HelperServiceTest, Http2AnswersLikeHttp1) {
  StartService();
  const std::string start = StartBody("/tmp/ZelkCloudSocket_1.sock", kSessionA);
  const RouteCase cases[] = {
      {"GET", "/ping?coreSha256=" + digest_, "", {}},
      {"GET", "/ping?coreSha256=" + std::string(64, '0'), "", {}},
      {"GET", "/ping", "", {}},
      {"POST", "/ping", "", {}},
      {"GET", "/logs", "", {}},
      {"HEAD", "/logs", "", {}},
      {"GET", "/status", "", {}},
      {"GET", "/ping/x", "", {}},
      {"GET", "/start", "", {}},
      {"POST", "/start", StartBody("/tmp/ZelkCloudSocket_x.sock", kSessionA), "application/json"},
      {"POST", "/start", "{\"address\":1}", "application/json"},
      {"POST", "/start", start, "text/plain"},
      {"POST", "/start", start, std::nullopt},  // parsed as JSON: the address is no socket
      {"POST", "/stop", StopBody(kSessionA), "application/json; charset=utf-8"},
      {"POST", "/stop", StopBody("A"), "application/json"},
  };
  for (const RouteCase& c : cases) {
    Reply one = Parse(
        [&] {
          Client client(socket_, kOwnerUid, client_gid_, Request(c.method, c.target, c.body, c.content_type));
          return client.Finish().bytes;
        }(),
        c.method == "HEAD");
    Reply two = CallHttp2(socket_, client_gid_, c);
    one.headers.erase("connection");  // HTTP/1.1's own
    EXPECT_EQ(two.status, one.status) << c.method << ' ' << c.target;
    EXPECT_EQ(two.headers, one.headers) << c.method << ' ' << c.target;
    EXPECT_EQ(two.body, one.body) << c.method << ' ' << c.target;
  }
  // Both sides logged the mismatch, nothing else.
  EXPECT_EQ(service_->Log().Lines(), std::vector<std::string>(2, "Helper ping rejected a Core SHA256 mismatch"));
}

TEST_F(HelperServiceTest, Http2RequestBodyAndHeaderLimits) {
  StartService();
  // Too long for a command line: curl reads it from a file.
  std::string big = dir_ + "/big.json";
  std::ofstream(big) << std::string(2 << 20, ' ');
  Reply large = CallHttp2(socket_, client_gid_, {"POST", "/start", "@" + big, "application/json"});
  EXPECT_EQ(large.status, 413u);
  EXPECT_EQ(large.Json()["code"], "invalidRequest");

  std::vector<std::string> args = CurlHttp2(socket_);
  args.insert(args.end(), {"-i", "-H", "x-filler: " + std::string(20000, 'a'), "http://localhost/logs"});
  ProgramResult r = RunAs(kOwnerUid, client_gid_, std::move(args));
  // Refused either by the advertised header list limit or by the server's own count.
  EXPECT_FALSE(r.status == 0 && Parse(r.out).status == 200) << r.out;
  EXPECT_EQ(Call("GET", "/logs").status, 200u);
}

// After a successful /start: makes the core ignore SIGTERM, so that a /stop takes its 3 s
// before the kill. Returns the core's pid.
pid_t MakeStubborn(CoreLink& link, const Reply& started) {
  EXPECT_EQ(started.status, 200u) << started.body;
  if (started.status != 200) return -1;
  EXPECT_FALSE(link.AcceptCore().empty());
  link.Command('i');
  std::this_thread::sleep_for(100ms);
  return started.Json()["pid"].get<pid_t>();
}

TEST_F(HelperServiceTest, Http2StreamsOfOneConnectionRunSideBySide) {
  StartService({.idle_timeout = 1s});
  CoreLink link;
  ASSERT_GT(MakeStubborn(link, Call("POST", "/start", StartBody(link.Path(), kSessionA))), 0);
  // The slow stop on stream 1, then /logs on stream 3, in one write.
  Client client(
      socket_, kOwnerUid, client_gid_,
      Http2Opening() + Http2Request(1, "POST", "/stop", StopBody(kSessionA)) + Http2Request(3, "GET", "/logs"));
  ASSERT_TRUE(client.WaitClosed(20s));  // after both replies and the idle time
  auto frames = Http2Frames(client.Finish().bytes);
  auto first_headers = [&](uint32_t stream) {
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].type == 0x1 && frames[i].stream == stream) return i;
    }
    return frames.size();
  };
  ASSERT_LT(first_headers(1), frames.size());
  EXPECT_LT(first_headers(3), first_headers(1));  // /logs did not wait for the stop
  std::string stop_body;
  for (const auto& f : frames) {
    if (f.type == 0x0 && f.stream == 1) stop_body += f.payload;
  }
  EXPECT_EQ(stop_body, fmt::format(R"({{"sessionId":"{}","stopped":true}})", kSessionA));
}

TEST_F(HelperServiceTest, Http2DrainsOnShutdown) {
  ServiceProcess service(socket_, core_, digest_);
  client_gid_ = kOwnerGid;
  CoreLink link;
  pid_t core_pid = MakeStubborn(link, Call("POST", "/start", StartBody(link.Path(), kSessionA)));
  ASSERT_GT(core_pid, 0);

  // curl's stop is under way when the signal comes; beside it an HTTP/2 connection without a
  // stream.
  ProgramResult curl;
  std::thread runner([&] {
    curl = RunAs(kOwnerUid, kOwnerGid, [&] {
      auto args = CurlHttp2(socket_);
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", StopBody(kSessionA),
                               "http://localhost/stop"});
      return args;
    }());
  });
  Client idle(socket_, kOwnerUid, client_gid_, Http2Opening());
  idle.WaitSent();
  std::this_thread::sleep_for(1s);

  service.Signal(SIGTERM);
  EXPECT_TRUE(idle.WaitClosed(2s));  // told to go away, and closed while the stop runs
  EXPECT_EQ(GoawayCode(idle.Finish().bytes), 0u);
  EXPECT_TRUE(Alive(core_pid));

  runner.join();
  EXPECT_EQ(curl.status, 0);
  EXPECT_EQ(curl.out, fmt::format(R"({{"sessionId":"{}","stopped":true}})", kSessionA));
  EXPECT_EQ(service.WaitExit(5s), 0);
  EXPECT_FALSE(Alive(core_pid));
}

}  // namespace
}  // namespace zelk::helper_linux
