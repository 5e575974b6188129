/*
 * Drives a running core through one call at a time and supplies the local HTTP server, curl runs
 * and thread listing its cases use. A session starts the process, takes its connection, then
 * matches replies to calls by id while setting pushed messages aside. The origin server answers on
 * its own thread, sharing its body under a mutex and its stop flag and request count as atomics.
 * Closing the connection comes before waiting for the process, and both come before its data
 * directory is removed.
 */
#include "tests/core/core_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace zelk::testing {
namespace fs = std::filesystem;
using nlohmann::json;

// Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. On
// failure *port is left untouched.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

OriginServer::OriginServer(std::string body) : body_(std::move(body)) {
  listen_fd_ = ListenLoopback(&port_);
  // Started last, since Serve uses the listening socket set just above.
  thread_ = std::thread([this] { Serve(); });
}

OriginServer::~OriginServer() {
  stop_ = true;
  // The thread polls the listening socket until it sees the flag, so the socket is closed only
  // after the join.
  thread_.join();
  ::close(listen_fd_);
}

void OriginServer::SetBody(std::string body) {
  std::lock_guard lock(mu_);
  body_ = std::move(body);
}

std::string OriginServer::Body() {
  std::lock_guard lock(mu_);
  return body_;
}

void OriginServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long an idle server takes to notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Read up to the end of the request head.
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      // The 3 s apply to each wait, not to the whole head; a silent client is dropped so that it
      // cannot block the single serving thread for good.
      if (::poll(&q, 1, 3000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      // Counted before the reply is written, so a client holding its reply is already included in
      // Requests(). An incomplete head is neither counted nor answered.
      ++requests_;
      const std::string body = Body();
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, reply.data(), reply.size());
    }
    ::close(c);
  }
}

bool HaveCurl() { return ::access("/usr/bin/curl", X_OK) == 0; }

CurlResult CurlThroughProxy(const std::string& url, int proxyPort, std::chrono::seconds limit) {
  // --noproxy '' keeps a proxy of the environment's NO_PROXY list from being bypassed; '*'
  // ignores every proxy of the environment.
  const std::string via =
      proxyPort == 0 ? " --noproxy '*'" : " --noproxy '' -x http://127.0.0.1:" + std::to_string(proxyPort);
  return RunCurl(via + " '" + url + "'", limit);
}

CurlResult RunCurl(const std::string& args, std::chrono::seconds limit) {
  const std::string cmd = "/usr/bin/curl -sS --max-time " + std::to_string(limit.count()) + " " + args + " 2>/dev/null";
  CurlResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.body.append(buf, n);
  int st = ::pclose(f);
  // -1 stands for a curl that did not exit normally, the same value as when popen fails.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string MixedPortConfig(int mixedPort, const std::string& extra) {
  return "mixed-port: " + std::to_string(mixedPort) + "\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n" +
         extra;
}

// For the stat line "12 (a b) S 1" the parentheses are at 3 and 7, so the name is "a b" and the
// state is the character at 9, "S".
std::string ThreadStates(int pid) {
  std::string out;
  std::error_code ec;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream statFile(task.path() / "stat");
    std::string stat;
    std::getline(statFile, stat);
    // "tid (name) state ...": the name may hold spaces, so the state follows the last ')'.
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    // A thread may end between the listing and the read, which leaves the line empty; it is
    // skipped.
    if (close == std::string::npos || open == std::string::npos || close + 2 >= stat.size()) continue;
    std::ifstream wchanFile(task.path() / "wchan");
    std::string wchan;
    std::getline(wchanFile, wchan);
    out += task.path().filename().string() + " " + stat.substr(open + 1, close - open - 1) + " " +
           stat[close + 2] + (wchan.empty() || wchan == "0" ? "" : " in " + wchan) + "; ";
  }
  return out.empty() ? "none (the process is gone)" : out;
}

CoreSession::CoreSession() {
  std::random_device rd;
  home_ = fs::temp_directory_path() / ("zelk_core_home_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
  fs::create_directories(home_);
  core_ = std::make_unique<CoreProcess>(std::vector<std::string>{ui_.Address()});
  // A constructor cannot use the fatal ASSERT macros, so the failure is recorded and the session
  // still exists.
  if (!ui_.Accept()) ADD_FAILURE() << "the core did not connect";
}

CoreSession::~CoreSession() {
  Close();
  std::error_code ec;
  fs::remove_all(home_, ec);
}

int CoreSession::Close() {
  // Lets a case close the session itself before the destructor does; only the first call returns
  // the exit status.
  if (closed_) return -1;
  closed_ = true;
  ui_.CloseConnection();
  return core_->Wait();
}

// Ids run t1, t2 and so on, so a late reply to a call that timed out matches no later call and is
// discarded.
json CoreSession::Call(const std::string& method, const json& arguments, std::chrono::milliseconds limit) {
  const std::string id = "t" + std::to_string(++next_id_);
  json call{{"id", id}, {"method", method}};
  if (!arguments.is_null()) call["arguments"] = arguments;
  ui_.SendJson(call);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Recomputed for each frame, so a stream of pushed messages cannot stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto frame = ui_.ReadJson(left);
    if (!frame) break;
    if (frame->contains("id") && (*frame)["id"] == id) return *frame;
    if (frame->value("method", "") == "message") pushed_.push_back(*frame);
  }
  ADD_FAILURE() << "no reply to " << method << " within " << limit.count() << " ms; the core's threads: "
                << ThreadStates(core_->pid());
  return json{{"error", {{"code", "no_reply"}}}};
}

json CoreSession::Result(const std::string& method, const json& arguments) {
  json reply = Call(method, arguments);
  // The mere presence of "error" counts as failure. The case continues, with null if there is no
  // result.
  EXPECT_FALSE(reply.contains("error")) << method << ": " << reply.dump();
  return reply.value("result", json());
}

void CoreSession::WriteFile(const std::string& name, const std::string& content) const {
  fs::create_directories((home_ / name).parent_path());
  std::ofstream(home_ / name, std::ios::binary | std::ios::trunc) << content;
}

std::string CoreSession::InitAndSetup(const json& setupArgs) {
  EXPECT_EQ(Result("initVorta", {{"home-dir", home_.string()}, {"version", 1}}), true);
  json r = Result("setupConfig", setupArgs);
  // Non-string results are dumped, so null becomes "null" and cannot pass for the empty text cases
  // compare with.
  return r.is_string() ? r.get<std::string>() : r.dump();
}

}  // namespace zelk::testing
