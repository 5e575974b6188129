/*
 * Checks dhcpClient in two ways: against a fake discovery, address lookup and clock that the test
 * controls, and against a real dnsmasq across a veth pair. The fake tests ask through
 * ExchangeContext and then read the run and lookup counters, which tell a remembered result from a
 * new discovery. The real test plays two roles in one body: the parent forks, the child enters a
 * new network namespace and executes this same binary again, and an environment variable sends
 * that second run into ChildScenario. The parent enforces a time limit, deletes the server's
 * namespace and judges the child by its exit status.
 */
#include "kernel/dns/dhcp.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/singleflight/latch.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dhcp/dhcp.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/test_direct_dialer.h"
#include "kernel/dns/testing_clients.h"
#include "kernel/dns/util.h"

// Handed to posix_spawnp so that the spawned tools inherit this process's environment.
extern char** environ;

namespace zelk::dns {
namespace {

namespace asio = boost::asio;
using testing::Question;
using zelk::testing::RunTask;

// A discovery that counts its runs and answers after a short while, an interface whose
// address the test sets, and a clock the test moves.
struct FakeDiscovery {
  std::atomic<int> runs{0}, lookups{0};
  // Failing by default lets the tests that only count runs go without any upstream to talk to.
  Result<std::vector<netio::IPAddr>> answer = Fail(dhcp::ErrNoDNSOption());
  Result<iface::Prefix> addr = iface::Prefix{*netio::ParseIP("10.0.0.2"), 24};
  Clock::time_point now = Clock::now();

  // The callbacks capture this, so the fake must outlive the client and any discovery still
  // running; the tests declare it before the client. The answer, address and time are read at each
  // call, so a test can change them between queries.
  dhcpClient::Environment Fn() {
    return {.discover = [this](Context, std::string) -> Task<Result<std::vector<netio::IPAddr>>> {
              ++runs;
              // The wait keeps the first discovery running while the second query arrives; without
              // it the sharing test could pass without two queries ever meeting in one discovery.
              asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
              co_await t.async_wait(asio::use_awaitable);
              co_return answer;
            },
            .lookup = [this](std::string) -> Task<Result<iface::Prefix>> {
              ++lookups;
              co_return addr;
            },
            .now = [this] { return now; }};
  }
};

TEST(DHCPClient, QueriesAtStartShareOneDiscovery) {
  FakeDiscovery fake;
  auto c = std::make_shared<dhcpClient>("lo", fake.Fn());
  RunTask([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<singleflight::Latch>();
    auto failures = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < 2; ++i) {
      // The shared pointers go in as parameters, not captures, because parameters are copied into
      // the coroutine's frame while captures would stay in the temporary lambda.
      asio::co_spawn(
          ex,
          [](std::shared_ptr<dhcpClient> c, auto failures, auto done) -> Task<void> {
            auto r = co_await c->ExchangeContext(Context(), Question("www.example.test."));
            failures->push_back(r ? "answered" : r.error().Message());
            if (failures->size() == 2) done->Release();
          }(c, failures, done),
          asio::detached);
    }
    // The two queries are detached, so this wait is what keeps the task going until the second one
    // has stored its result and released the latch.
    co_await done->AsyncWait();
    EXPECT_EQ(*failures, (std::vector<std::string>{"DNS option not found", "DNS option not found"}));
  });
  // One run with two stored errors shows that the failure of a single discovery reached both
  // callers.
  EXPECT_EQ(fake.runs.load(), 1);
  EXPECT_EQ(c->Address(), "");
}

// The 400 ms limit has to exceed the fake's 100 ms wait: learning then finishes first, and the
// remaining time goes to servers that do not answer.
TEST(DHCPClient, LearnedServersBecomeUdpUpstreams) {
  FakeDiscovery fake;
  fake.answer = std::vector<netio::IPAddr>{*netio::ParseIP("192.0.2.53"), *netio::ParseIP("192.0.2.54")};
  auto c = std::make_shared<dhcpClient>("lo", fake.Fn());
  RunTask([&]() -> Task<void> {
    // The learned servers are unreachable; only what was learned matters here.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(400));
    (void)co_await c->ExchangeContext(ctx, Question("www.example.test."));
  });
  // The order of the discovered servers is kept, and each gets the udp scheme and port 53.
  EXPECT_EQ(c->Address(), "udp://192.0.2.53:53,udp://192.0.2.54:53");
  EXPECT_EQ(fake.runs.load(), 1);
}

// Only the lookup is replaced by the system's; discovery stays fake so that its counter can prove
// it was not started.
TEST(DHCPClient, MissingInterfaceFailsAtOnceWithoutDiscovery) {
  FakeDiscovery fake;
  auto env = fake.Fn();
  env.lookup = nullptr;  // the system's interfaces
  auto c = std::make_shared<dhcpClient>("zelk-no-such0", env);
  // Asking twice shows that the first failure leaves nothing behind that changes the second answer
  // or starts a discovery.
  for (int i = 0; i < 2; ++i) {
    auto r = RunTask([&] { return c->ExchangeContext(Context(), Question("www.example.test.")); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "interface not found");
  }
  EXPECT_EQ(fake.runs.load(), 0);
}

TEST(DHCPClient, AddressChangeIsNoticedOnlyAfterTwentySeconds) {
  FakeDiscovery fake;
  auto c = std::make_shared<dhcpClient>("eth-fake", fake.Fn());
  auto ask = [&] {
    (void)RunTask([&]() -> Task<Result<Msg>> {
      co_return co_await c->ExchangeContext(Context(), Question("www.example.test."));
    });
  };
  ask();
  EXPECT_EQ(fake.runs.load(), 1);
  // Changed before the 19 s query, so that query would discover again if it looked at the
  // interface too early.
  fake.addr = iface::Prefix{*netio::ParseIP("10.0.0.3"), 24};
  fake.now += std::chrono::seconds(19);
  ask();
  EXPECT_EQ(fake.lookups.load(), 1);
  EXPECT_EQ(fake.runs.load(), 1);
  fake.now += std::chrono::seconds(2);
  ask();
  EXPECT_EQ(fake.lookups.load(), 2);
  EXPECT_EQ(fake.runs.load(), 2);
  // Same address, within the hour: looked at, no new discovery.
  fake.now += std::chrono::seconds(21);
  ask();
  EXPECT_EQ(fake.lookups.load(), 3);
  EXPECT_EQ(fake.runs.load(), 2);
  // The hour has passed.
  fake.now += std::chrono::hours(1);
  ask();
  EXPECT_EQ(fake.runs.load(), 3);
}

// Checks only the type that transform picks for "dhcp"; no query is sent, so eth0 need not exist.
TEST(DHCPClient, TransformBuildsIt) {
  auto clients = transform({NameServer{.Net = "dhcp", .Addr = "eth0"}}, nullptr);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<dhcpClient>(clients[0]));
}

// --- A real DHCP exchange with dnsmasq across a veth pair, in network namespaces of its own.

constexpr const char* kChildEnv = "ZELK_DHCP_NETNS_CHILD";
// Exit code for a child that could not get a network namespace. It differs from the 0 and 1 that
// RUN_ALL_TESTS returns and from the 127 used when exec fails.
constexpr int kSkip = 77;

// Runs a command found through PATH and returns its exit code, or -1 when it cannot be spawned or
// is ended by a signal. With background set it does not wait: 0 then means only that the process
// started, and the caller must signal and reap the stored pid.
int Sh(std::vector<std::string> argv, pid_t* background = nullptr) {
  std::vector<char*> c;
  // The pointers lead into argv's own strings, which live until the function returns; the list
  // must end with a null pointer.
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, c[0], nullptr, nullptr, c.data(), environ) != 0) return -1;
  if (background) {
    *background = pid;
    return 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Uses the parent's pid, which survives exec, so the parent can build the same name from its own
// getpid() when it cleans up. With parent 4321 both arrive at zelkdhcp4321.
std::string ServerNs() { return "zelkdhcp" + std::to_string(::getppid()); }

// Runs in the child, whose whole process lives in a fresh network namespace.
void ChildScenario() {
  const std::string ns = ServerNs();
  ASSERT_EQ(Sh({"ip", "link", "set", "lo", "up"}), 0);
  ASSERT_EQ(Sh({"ip", "netns", "add", ns}), 0);
  // dhc0 stays in the child's namespace and dhs0 is created directly in the server's, so the two
  // ends reach each other only through the pair.
  ASSERT_EQ(Sh({"ip", "link", "add", "dhc0", "type", "veth", "peer", "name", "dhs0", "netns", ns}), 0);
  // A fixed address outside the pool of .50 to .60: the DHCP exchange is here only to learn the
  // DNS server.
  ASSERT_EQ(Sh({"ip", "addr", "add", "10.77.0.2/24", "dev", "dhc0"}), 0);
  ASSERT_EQ(Sh({"ip", "link", "set", "dhc0", "up"}), 0);
  ASSERT_EQ(Sh({"ip", "-n", ns, "addr", "add", "10.77.0.1/24", "dev", "dhs0"}), 0);
  ASSERT_EQ(Sh({"ip", "-n", ns, "link", "set", "dhs0", "up"}), 0);
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/dhcp-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  pid_t dnsmasq = -1;
  // Option 6 is the DNS server option, and the address rule answers names under example.test with
  // 10.1.2.3. Staying in the foreground keeps dnsmasq from forking away, so the stored pid is
  // still the one to signal and reap below.
  ASSERT_EQ(Sh({"ip",
                "netns",
                "exec",
                ns,
                "/usr/sbin/dnsmasq",
                "--keep-in-foreground",
                "--no-resolv",
                "--no-hosts",
                "--no-ping",
                "--pid-file=",
                "--user=root",
                "--interface=dhs0",
                "--bind-interfaces",
                "--listen-address=10.77.0.1",
                "--port=53",
                "--address=/example.test/10.1.2.3",
                "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,2m",
                "--dhcp-option=6,10.77.0.1",
                std::string("--dhcp-leasefile=") + dir + "/leases",
                std::string("--log-facility=") + dir + "/log"},
               &dnsmasq),
            0);
  // Ready once its DNS side answers through the veth.
  bool up = false;
  // The sleeps add up to at most 150 × 20 ms = 3 s. With the 4 s query limit below that makes 7 s,
  // which has to stay under the parent's 8 s together with the time spent spawning commands.
  for (int i = 0; i < 150 && !up; ++i) {
    up = Sh({"bash", "-c", "exec 2>/dev/null; exec 3<>/dev/tcp/10.77.0.1/53"}) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Not an ASSERT, which would return here and skip stopping dnsmasq and removing its directory.
  EXPECT_TRUE(up);
  if (up) {
    dns::testing::InstallDirectUpstreams();
    auto c = newDHCPClient("dhc0");
    auto reply = RunTask([&]() -> Task<Result<Msg>> {
      // One limit covers both the discovery and the DNS query that follows it.
      auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(4));
      co_return co_await c->ExchangeContext(ctx, Question("www.example.test."));
    });
    EXPECT_TRUE(reply) << reply.error().Message();
    if (reply) {
      ASSERT_EQ(msgToIP(*reply).size(), 1u);
      EXPECT_EQ(msgToIP(*reply)[0].to_string(), "10.1.2.3");
    }
    EXPECT_EQ(c->Address(), "udp://10.77.0.1:53");
  }
  ::kill(dnsmasq, SIGTERM);
  ::waitpid(dnsmasq, nullptr, 0);
  std::filesystem::remove_all(dir);
}

TEST(DHCPNamespace, LearnsServersFromDnsmasqAndAnswers) {
  // Set only in the executed child; without this branch the child would fork again instead of
  // running the scenario.
  if (std::getenv(kChildEnv) != nullptr) {
    ChildScenario();
    return;
  }
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Unshared before exec, so every thread of the new process is inside the namespace.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kSkip);
    ::setenv(kChildEnv, "1", 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // Must match this test's suite and name, or the child never reaches ChildScenario.
    std::string filter = "--gtest_filter=DHCPNamespace.LearnsServersFromDnsmasqAndAnswers";
    char* argv[] = {self.data(), filter.data(), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  // Polls instead of blocking so that a hung child can be killed after 8 s. It is reaped at once,
  // and its status then says it was ended by a signal.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(8)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The server side's namespace outlives a child that died early.
  (void)Sh({"ip", "netns", "del", "zelkdhcp" + std::to_string(::getpid())});
  // Tested before the assertions so that a host refusing new namespaces skips the test rather than
  // failing it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "network namespaces are not available";
  // False for a child killed at the time limit, since a signal is not a normal exit.
  ASSERT_TRUE(WIFEXITED(status)) << "the namespace child did not finish in time";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespace child reported failures (see its output above)";
}

}  // namespace
}  // namespace zelk::dns
