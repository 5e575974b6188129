// Test support: control servers on a private runtime, curl as the client, and a small Beast
// WebSocket client for the streams.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "kernel/api/path.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/hub/route/server.h"

namespace zelk::route::testing {

struct CurlReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  int exit = 0;
};

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Runs curl with the arguments; -i puts the head before the body.
inline CurlReply Curl(const std::vector<std::string>& args) {
  std::string cmd = "curl -s -i --max-time 5";
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " 2>/dev/null";
  CurlReply r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  r.exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  auto end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = out.substr(0, end + 2);
  r.body = out.substr(end + 4);
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

// The value of a header in a curl head, "" when absent.
inline std::string HeadValue(const std::string& head, const std::string& name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (head.size() >= pos + name.size() + 1 && strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0 &&
        head[pos + name.size()] == ':') {
      auto start = pos + name.size() + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return "";
}

// Waits until the kind's server listens (or stops, with want == ""); its address.
inline std::string WaitListen(ServerKind kind, bool want = true) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    auto a = ListenAddr(kind);
    if (want != a.empty()) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ListenAddr(kind);
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.Start();
    dir_ = std::filesystem::temp_directory_path() / ("route-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    old_home_ = api::Path().HomeDir();
    api::Path().SetHomeDir(dir_.string());
  }
  void TearDown() override {
    CloseServers();
    WaitListen(ServerKind::kPlain, false);
    WaitListen(ServerKind::kTLS, false);
    WaitListen(ServerKind::kUnix, false);
    rt_.Stop();
    api::Path().SetHomeDir(old_home_);
    std::filesystem::remove_all(dir_);
  }
  // Starts the servers the configuration names and waits for them.
  void Start(Config cfg) {
    ReCreateServer(cfg, rt_.Executor());
    if (!cfg.Addr.empty()) addr_ = WaitListen(ServerKind::kPlain);
    if (!cfg.TLSAddr.empty()) tls_addr_ = WaitListen(ServerKind::kTLS);
    if (!cfg.UnixAddr.empty()) unix_addr_ = WaitListen(ServerKind::kUnix);
  }
  std::string Url(const std::string& path) const { return "http://" + addr_ + path; }

  // Returns once every I/O thread has finished what it was running and what that posted: a
  // client sees the server's close while the server's thread is still unwinding the connection.
  void DrainIoThreads() {
    for (int round = 0; round < 3; ++round) {
      std::vector<std::future<void>> marks;
      for (int i = 0; i < 4; ++i) {  // strands come from the threads in turn
        auto done = std::make_shared<std::promise<void>>();
        marks.push_back(done->get_future());
        boost::asio::post(rt_.MakeStrand(), [done] { done->set_value(); });
      }
      for (auto& m : marks) m.wait();
    }
  }

  Runtime rt_{2};
  std::filesystem::path dir_;
  std::string addr_, tls_addr_, unix_addr_;
  std::string old_home_;
};

}  // namespace zelk::route::testing
