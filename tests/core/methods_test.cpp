// The proxy, delay-test, connection, traffic, log and live-update methods against the real
// core: a selector group, a delay test with its pushed "delay" message, a slow download seen in
// the connection list and the traffic figures, and a live change of port and mode while that
// download goes on through the old port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "kernel/common/testing/loopback_port.h"
#include "tests/core/core_session.h"

namespace zelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Serves one slow response per connection: the headers at once, then the body in 8 KiB pieces
// every 40 ms. The second half of each body waits for Release, so a download runs for as long
// as the test needs it to, however slow the machine.
class SlowOrigin {
 public:
  explicit SlowOrigin(int pieces) : pieces_(pieces) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        workers_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~SlowOrigin() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    released_cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }
  size_t BodySize() const { return static_cast<size_t>(pieces_) * kPiece; }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  // Waits until a download has had its head and half of its body and waits to be released.
  bool WaitHalfway() {
    std::unique_lock lock(mu_);
    return halfway_cv_.wait_for(lock, 60s, [this] { return halfway_; });
  }

 private:
  static constexpr size_t kPiece = 8192;
  void Serve(int c) {
    char buf[2048];
    (void)::read(c, buf, sizeof buf);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BodySize()) + "\r\nConnection: close\r\n\r\n";
    bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    const std::string piece(kPiece, 'x');
    for (int i = 0; ok && i < pieces_ && !stop_; ++i) {
      if (i == pieces_ / 2) {
        std::unique_lock lock(mu_);
        halfway_ = true;
        halfway_cv_.notify_all();
        released_cv_.wait(lock, [this] { return released_ || stop_; });
      }
      std::this_thread::sleep_for(40ms);
      ok = ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kPiece);
    }
    ::close(c);
  }
  int pieces_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::condition_variable halfway_cv_;
  bool halfway_ = false;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// The first open connection whose host is 127.0.0.1, waiting up to 20 s for it to appear.
json WaitForConnection(CoreSession& s) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    json snapshot = s.Result("getConnections");
    if (snapshot["connections"].is_array() && !snapshot["connections"].empty()) {
      return snapshot["connections"][0];
    }
    std::this_thread::sleep_for(50ms);
  }
  return json();
}

std::vector<json> PushedOfType(const CoreSession& s, const std::string& type) {
  std::vector<json> out;
  for (const auto& batch : s.Pushed()) {
    for (const auto& m : batch["arguments"]) {
      if (m["type"] == type) out.push_back(m["data"]);
    }
  }
  return out;
}

const char* kGroups =
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [DIRECT, REJECT]}\n"
    "rules:\n"
    "  - MATCH,DIRECT\n";

TEST(CoreMethods, ProxiesGroupsAndTheDelayTest) {
  OriginServer origin("ok\n");
  CoreSession s;
  s.WriteConfig(MixedPortConfig(testing::FreeLoopbackPort(), kGroups));
  ASSERT_EQ(s.InitAndSetup(), "");

  json proxies = s.Result("getProxies");
  ASSERT_TRUE(proxies["all"].is_array()) << proxies.dump();
  EXPECT_EQ(proxies["all"], json({"GLOBAL", "Proxy"})) << "GLOBAL first, plain proxies left out";
  EXPECT_EQ(proxies["proxies"]["Proxy"]["now"], "DIRECT");
  EXPECT_TRUE(proxies["proxies"].contains("DIRECT"));

  EXPECT_EQ(s.Result("changeProxy", {{"group-name", "Proxy"}, {"proxy-name", "REJECT"}}), "");
  EXPECT_EQ(s.Result("getProxies")["proxies"]["Proxy"]["now"], "REJECT");
  EXPECT_EQ(s.Result("changeProxy", {{"group-name", "Proxy"}, {"proxy-name", "nosuch"}}), "proxy not exist");
  EXPECT_EQ(s.Result("changeProxy", {{"group-name", "DIRECT"}, {"proxy-name", "x"}}), "Group is not selectable");
  EXPECT_EQ(s.Result("changeProxy", {{"group-name", "nosuch"}, {"proxy-name", "x"}}), "Not found group");

  json delay = s.Result("asyncTestDelay", {{"proxy-name", "DIRECT"}, {"test-url", origin.URL()}, {"timeout", 3000}});
  EXPECT_EQ(delay["url"], origin.URL());
  EXPECT_EQ(delay["name"], "DIRECT");
  EXPECT_GT(delay["value"].get<int>(), 0) << delay.dump();
  json absent = s.Result("asyncTestDelay", {{"proxy-name", "ghost"}, {"timeout", 100}});
  EXPECT_EQ(absent["value"], -1);

  // The delay message follows within a batch period; a further call collects it.
  std::this_thread::sleep_for(100ms);
  s.Result("getIsInit");
  bool seen = false;
  for (const auto& d : PushedOfType(s, "delay")) {
    seen = seen || (d["name"] == "DIRECT" && d["url"] == origin.URL() && d["value"] == delay["value"]);
  }
  EXPECT_TRUE(seen) << "no delay message for the test";
}

// curl through the proxy port in the background; its result when it ends. A held download
// lasts as long as the test holds it: curl's own limit (the later --max-time wins) is only a
// bound for a lost one.
std::future<CurlResult> Download(const std::string& url, int port) {
  return std::async(std::launch::async, [url, port] {
    return RunCurl("--max-time 60 --noproxy '' -x http://127.0.0.1:" + std::to_string(port) + " '" + url + "'");
  });
}

TEST(CoreMethods, ConnectionsTrafficLogAndALiveUpdateWhileADownloadRuns) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  SlowOrigin origin(40);  // runs until released
  SlowOrigin held(40);    // never released: its download ends only when closed
  CoreSession s;
  const int oldPort = testing::FreeLoopbackPort();
  s.WriteConfig(MixedPortConfig(oldPort, kGroups));
  ASSERT_EQ(s.InitAndSetup(), "");
  EXPECT_EQ(s.Result("startListener"), true);
  EXPECT_EQ(s.Result("startLog"), true);
  EXPECT_EQ(s.Result("resetTraffic"), true);

  auto first = Download(origin.URL(), oldPort);
  json conn = WaitForConnection(s);
  ASSERT_TRUE(conn.is_object()) << "the download was not tracked";
  EXPECT_EQ(conn["chains"], json({"DIRECT"}));
  EXPECT_EQ(conn["rule"], "Match");

  // Port and mode change while the download still runs through the old port.
  const int newPort = testing::FreeLoopbackPort();
  EXPECT_EQ(s.Result("updateConfig", {{"mixed-port", newPort}, {"mode", "Global"}}), "");
  origin.Release();
  CurlResult done = first.get();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.body.size(), origin.BodySize()) << "the running download was cut";
  EXPECT_NE(CurlThroughProxy(origin.URL(), oldPort).status, 0) << "the old port still listens";
  json total = s.Result("getTotalTraffic", false);
  EXPECT_GE(total["down"].get<int64_t>(), static_cast<int64_t>(origin.BodySize()));
  EXPECT_EQ(s.Result("getTotalTraffic", true)["down"], 0) << "DIRECT is not proxy traffic";

  // Through the new port, now in global mode; closing the connection ends the download.
  auto second = Download(held.URL(), newPort);
  conn = WaitForConnection(s);
  ASSERT_TRUE(conn.is_object()) << "no download through the new port";
  EXPECT_EQ(conn["chains"], json({"DIRECT", "GLOBAL"}));
  // Closed in the middle of the body: closed before the answer's head, the download would end
  // with the proxy's 502, which curl reports as a success.
  ASSERT_TRUE(held.WaitHalfway()) << "the held download did not start";
  EXPECT_EQ(s.Result("closeConnection", conn["id"]), true);
  EXPECT_EQ(s.Result("closeConnection", conn["id"]), false);
  const CurlResult cut = second.get();
  EXPECT_NE(cut.status, 0) << "the closed download finished anyway, with " << cut.body.size() << " bytes";

  // The connections' log lines reached the UI while the stream was on.
  EXPECT_EQ(s.Result("stopLog"), true);
  s.Result("getIsInit");
  const auto logs = PushedOfType(s, "log");
  ASSERT_FALSE(logs.empty());
  bool tcpLine = false;
  for (const auto& l : logs) {
    EXPECT_TRUE(l.contains("LogLevel") && l.contains("Payload")) << l.dump();
    tcpLine = tcpLine || l["Payload"].get<std::string>().find("127.0.0.1") != std::string::npos;
  }
  EXPECT_TRUE(tcpLine) << "no connection line among " << logs.size() << " log messages";
}

// The curl status of a plain GET of the control server's root.
int ControlGet(int port) {
  const std::string cmd =
      "/usr/bin/curl -sS --noproxy '*' --max-time 3 -o /dev/null "
      "http://127.0.0.1:" +
      std::to_string(port) + "/ 2>/dev/null";
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(CoreMethods, ControlServerFollowsTheLiveAddress) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  CoreSession s;
  EXPECT_EQ(s.Result("updateConfig", {{"mode", "rule"}}), "config is not applied");
  s.WriteConfig(MixedPortConfig(testing::FreeLoopbackPort(), "rules:\n  - MATCH,DIRECT\n"));
  ASSERT_EQ(s.InitAndSetup(), "");
  const int port = testing::FreeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(s.Result("updateConfig", {{"external-controller", addr}}), "");
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (ControlGet(port) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ControlGet(port), 0) << "no control server on " << addr;
  EXPECT_EQ(s.Result("updateConfig", {{"external-controller", addr}}), "");
  EXPECT_EQ(ControlGet(port), 0) << "the same address again keeps the server";
  EXPECT_EQ(s.Result("updateConfig", {{"external-controller", ""}}), "");
  const auto gone = std::chrono::steady_clock::now() + 3s;
  while (ControlGet(port) == 0 && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(ControlGet(port), 0) << "the server without an address still answers";

  // A port another program holds is the answer, once the server has tried it.
  int held = 0;
  const int holder = testing::BindLoopback(SOCK_STREAM, &held);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(held);
  const std::string refused = s.Result("updateConfig", {{"external-controller", taken}});
  ::close(holder);
  EXPECT_NE(refused.find("External controller listen error"), std::string::npos) << refused;
  EXPECT_NE(refused.find(taken), std::string::npos) << refused;
}

}  // namespace
}  // namespace zelk::testing
