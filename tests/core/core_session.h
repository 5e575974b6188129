// A running core with a UI peer attached, a data directory of its own and the local peers the
// end-to-end cases need: a plain HTTP origin server and curl pointed through a proxy port.
// Cases call methods by name and read the results; pushed batches are kept aside.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/core/ui_peer.h"

namespace zelk::testing {

// A listening TCP socket on a free loopback port (its number in *port), or -1.
int ListenLoopback(int* port);

// Answers every request on a loopback port with status 200 and a fixed body, then closes.
class OriginServer {
 public:
  explicit OriginServer(std::string body);
  ~OriginServer();
  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Requests() const { return requests_.load(); }
  // What the following requests get.
  void SetBody(std::string body);

 private:
  void Serve();
  std::string Body();
  std::mutex mu_;
  std::string body_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

struct CurlResult {
  int status = -1;   // curl's exit status
  std::string body;  // what it wrote to standard output
};
// Fetches the URL with the curl binary through an HTTP proxy on 127.0.0.1:proxyPort, or
// directly when proxyPort is 0; `limit` bounds the whole transfer.
CurlResult CurlThroughProxy(const std::string& url, int proxyPort,
                            std::chrono::seconds limit = std::chrono::seconds(5));
// The curl binary with these arguments (a shell command line's words), `limit` at most.
CurlResult RunCurl(const std::string& args, std::chrono::seconds limit = std::chrono::seconds(5));
bool HaveCurl();
// Each thread of a process as "tid name state[ in wchan]; ", read from /proc: what a core that
// does not answer is doing (running, runnable, or asleep in the kernel and where).
std::string ThreadStates(int pid);

class CoreSession {
 public:
  CoreSession();
  ~CoreSession();

  // The whole reply to one call: {"id", "result"[, "error"]}. The limit only bounds a lost
  // reply: a setup that builds its proxies' tables takes seconds under the sanitizers on a
  // busy 2-core machine.
  nlohmann::json Call(const std::string& method, const nlohmann::json& arguments = nullptr,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Only the result; fails the test on an error reply.
  nlohmann::json Result(const std::string& method, const nlohmann::json& arguments = nullptr);

  const std::filesystem::path& HomeDir() const { return home_; }
  void WriteFile(const std::string& name, const std::string& content) const;
  void WriteConfig(const std::string& yaml) const { WriteFile("config.yaml", yaml); }
  // initVorta with the data directory, then setupConfig; the setup result text.
  std::string InitAndSetup(const nlohmann::json& setupArgs = nlohmann::json::object());

  // Pushed batches received so far ({"method": "message", "arguments": [...]}).
  const std::vector<nlohmann::json>& Pushed() const { return pushed_; }

  UiPeer& ui() { return ui_; }
  CoreProcess& core() { return *core_; }
  // Ends the connection and waits for the process; its exit status.
  int Close();

 private:
  std::filesystem::path home_;
  UiPeer ui_;
  std::unique_ptr<CoreProcess> core_;
  std::vector<nlohmann::json> pushed_;
  int next_id_ = 0;
  bool closed_ = false;
};

// A configuration with a mixed port and the given rules/proxies sections appended.
std::string MixedPortConfig(int mixedPort, const std::string& extra = "");

}  // namespace zelk::testing
