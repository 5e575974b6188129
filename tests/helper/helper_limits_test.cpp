// The server's connection limits: silent connections are closed after the idle time, a cap on
// open connections, and accept failures (the service out of descriptors) that are logged once
// per run, paused and survived.
#include <sstream>

#include "tests/helper/helper_fixture.h"

namespace zelk::helper_linux {
namespace {

using namespace std::chrono_literals;

TEST_F(HelperServiceTest, IdleConnectionsAreClosed) {
  constexpr auto kIdle = 300ms;
  StartService({.idle_timeout = kIdle});
  const std::string keep_alive = "GET /logs HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    bool replied;
  } cases[] = {
      {"silent", "", false},
      {"half a request", "GET /logs HTTP/1.1\r\nHost: x\r\n", false},
      {"silent after a reply", keep_alive, true},
      {"HTTP/2 without a stream", Http2Opening(), false},
  };
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    Client client(socket_, kOwnerUid, client_gid_, c.sent);
    EXPECT_TRUE(client.WaitClosed(20s)) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kIdle) << c.name;
    ClientResult r = client.Finish();
    if (c.sent.starts_with(kHttp2Preface)) {
      EXPECT_EQ(GoawayCode(r.bytes), 0u) << c.name;  // told first, with NO_ERROR
    } else if (c.replied) {
      EXPECT_EQ(Parse(r.bytes).status, 200u) << c.name;
    } else {
      EXPECT_EQ(r.bytes, "") << c.name;
    }
  }
  // The service goes on serving.
  EXPECT_EQ(Call("GET", "/logs").status, 200u);
}

TEST_F(HelperServiceTest, ConnectionsBeyondTheCapAreClosed) {
  constexpr size_t kCap = 3;
  StartService({.max_connections = kCap});
  // Held open half-way through a request; the accept queue keeps their order.
  const std::string request = Request("GET", "/logs");
  std::vector<std::unique_ptr<Client>> held;
  for (size_t i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<Client>(socket_, kOwnerUid, client_gid_, request.substr(0, 10), request.substr(10),
                                            Gate::kBeforeSecond));
    held.back()->WaitSent();
  }
  for (int i = 0; i < 2; ++i) {
    Client over(socket_, kOwnerUid, client_gid_, request);
    ClientResult r = over.Finish();
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.bytes, "");
  }
  for (auto& c : held) c->Open();
  for (auto& c : held) EXPECT_EQ(Parse(c->Finish().bytes).status, 200u);
  held.clear();

  // Once they are gone there is room again (their slots free as they close).
  unsigned status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    Client again(socket_, kOwnerUid, client_gid_, request);
    std::string bytes = again.Finish().bytes;
    if (!bytes.empty()) status = Parse(bytes).status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200u);
}

TEST_F(HelperServiceTest, AtTheCapTheOldestSilentConnectionMakesRoom) {
  constexpr size_t kCap = 3;
  // Long enough to tell a connection closed to make room from one closed for its silence.
  constexpr auto kIdle = 8s;
  StartService({.idle_timeout = kIdle, .max_connections = kCap});
  std::vector<std::unique_ptr<Client>> silent;
  for (size_t i = 0; i < kCap; ++i) {
    silent.push_back(std::make_unique<Client>(socket_, kOwnerUid, client_gid_, ""));
    silent.back()->WaitSent();
  }
  // They must have waited a while (a second) before they count as silent.
  std::this_thread::sleep_for(1500ms);
  // The owner's own requests are answered, each at the cost of the oldest silent client.
  for (size_t i = 0; i < kCap; ++i) {
    EXPECT_EQ(Call("GET", "/logs").status, 200u) << "request " << i;
  }
  EXPECT_TRUE(silent.front()->WaitClosed(kIdle / 2)) << "the oldest silent connection is still open";
}

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

TEST_F(HelperServiceTest, FailedAcceptsAreLoggedOncePerRunAndPaused) {
  // The service runs as its own process, whose accepts the test makes fail with EMFILE.
  ServiceProcess service(socket_, core_, digest_, /*control=*/true);
  client_gid_ = kOwnerGid;
  const pid_t pid = service.Pid();
  const std::string line = "Helper could not accept a connection: Too many open files (os error 24)";
  auto logged = [&] {
    auto lines = LogLines();
    return std::count(lines.begin(), lines.end(), line);
  };

  ASSERT_EQ(Call("GET", "/logs").status, 200u);
  service.Starve();
  Client first(socket_, kOwnerUid, client_gid_, Request("GET", "/logs"));
  Client second(socket_, kOwnerUid, client_gid_, Request("GET", "/logs"));
  first.WaitSent();
  second.WaitSent();
  const long cpu_before = CpuTicks(pid);
  std::this_thread::sleep_for(3500ms);  // several attempts, one a second
  const long cpu_spent = CpuTicks(pid) - cpu_before;
  service.Restore();
  // Serving resumes once accepting works again.
  ASSERT_TRUE(first.WaitClosed(10s));
  ASSERT_TRUE(second.WaitClosed(10s));
  EXPECT_EQ(Parse(first.Finish().bytes).status, 200u);
  EXPECT_EQ(Parse(second.Finish().bytes).status, 200u);
  EXPECT_EQ(logged(), 1);
  // The pause: a loop that retried at once would have burnt these 3.5 s.
  EXPECT_LT(cpu_spent, ::sysconf(_SC_CLK_TCK) / 2);

  // A new run of failures after serving resumed is logged again, once.
  service.Starve();
  Client third(socket_, kOwnerUid, client_gid_, Request("GET", "/logs"));
  third.WaitSent();
  std::this_thread::sleep_for(2500ms);
  service.Restore();
  ASSERT_TRUE(third.WaitClosed(10s));
  EXPECT_EQ(Parse(third.Finish().bytes).status, 200u);
  EXPECT_EQ(logged(), 2);
}

}  // namespace
}  // namespace zelk::helper_linux
