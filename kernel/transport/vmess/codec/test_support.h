// Test support of the codec: a client and server pair over loopback TCP, and a connection
// that lets a test alter the bytes a peer writes.
#pragma once

#include <functional>

#include "kernel/common/net/wrapped.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/vmess/codec/server.h"

namespace zelk::vmess::codec::testing {

inline constexpr const char* kUserID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Hands every write to `mutate` (which may change or drop bytes) before it goes out.
class MutatingConn final : public net::WrappedConn {
 public:
  MutatingConn(netio::ConnPtr c, std::function<void(size_t index, std::vector<std::byte>&)> mutate)
      : WrappedConn(std::move(c)), mutate_(std::move(mutate)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    std::vector<std::byte> b(p.begin(), p.end());
    mutate_(writes_++, b);
    if (!b.empty())
      if (auto w = co_await conn_->Write(b); !w) co_return Fail(w.error());
    co_return p.size();
  }

 private:
  std::function<void(size_t, std::vector<std::byte>&)> mutate_;
  size_t writes_ = 0;
};

inline std::span<const std::byte> Str(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace zelk::vmess::codec::testing

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"

namespace zelk::vmess::codec::testing {

inline constexpr const char* kV2ray = "/usr/bin/v2ray";

// A v2ray instance of the test's own with its configuration in a private directory.
class V2rayPeer {
 public:
  V2rayPeer(const std::string& config, const std::vector<int>& ports) {
    char tmpl[] = "/tmp/vmess-v2ray-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::ofstream(dir_ + "/config.json") << config;
    proc_ = std::make_unique<zelk::testing::PeerProcess>(
        std::vector<std::string>{kV2ray, "-config", dir_ + "/config.json"});
    ready_ = proc_->Started();
    for (int p : ports) ready_ = ready_ && zelk::testing::WaitTcpListening(p);
  }
  ~V2rayPeer() {
    proc_.reset();
    if (!dir_.empty()) {
      std::remove((dir_ + "/config.json").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  bool Ready() const { return ready_; }
  const std::string& Dir() const { return dir_; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }

 private:
  std::string dir_;
  std::unique_ptr<zelk::testing::PeerProcess> proc_;
  bool ready_ = false;
};

// A VMess inbound of v2ray on port with one user; stream settings as given ("" for TCP).
inline std::string V2rayVmessInbound(int port, int alter_id, const std::string& stream = "") {
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + std::string(kUserID) + R"(","alterId":)" +
         std::to_string(alter_id) + "}]}" + (stream.empty() ? "" : R"(,"streamSettings":)" + stream) + "}";
}

}  // namespace zelk::vmess::codec::testing
