// Test support for the TUN tests and benchmark: a forked process in a network namespace of
// its own, joined to the caller's namespace by a veth pair (10.1.0.1 on the caller's side,
// 10.1.0.2 on its own, default routes both ways), holding the origin address on its
// loopback. It serves whatever the caller gives it once the wiring is done.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zelk::listener::sing_tun::testing {

inline constexpr const char* kOriginIP = "10.9.0.1";

class OriginNamespace {
 public:
  // Forks, wires the pair up with `run` (a command in the caller's namespace), runs `extra`
  // commands inside the new namespace, then `serve` there, which writes one byte to the
  // descriptor it gets once it serves and never returns. False when something failed
  // (Failed() says what). Call before the process starts threads.
  bool Start(const std::function<bool(const std::string&)>& run, const std::function<void(int ready)>& serve,
             const std::vector<std::string>& extra = {}) {
    int ready[2], wired[2];
    if (::pipe(ready) != 0 || ::pipe(wired) != 0) return Fail("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(wired[1]);
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
      (void)!::write(ready[1], "r", 1);
      char go = 0;
      if (::read(wired[0], &go, 1) != 1) ::_exit(1);
      serve(ready[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(wired[0]);
    wired_ = wired[1];
    ready_ = ready[0];
    char c = 0;
    if (::read(ready_, &c, 1) != 1) return Fail("the origin did not start");
    const std::string ns = fmt::format("nsenter -t {} -n ", pid_);
    std::vector<std::string> cmds = {
        "ip link set lo up",
        "ip link add zt_veth0 type veth peer name zt_veth1",
        fmt::format("ip link set zt_veth1 netns {}", pid_),
        "ip addr add 10.1.0.1/24 dev zt_veth0",
        "ip link set zt_veth0 up",
        "ip route add default via 10.1.0.2",
        ns + "ip link set lo up",
        ns + "ip addr add 10.1.0.2/24 dev zt_veth1",
        ns + "ip link set zt_veth1 up",
        ns + fmt::format("ip addr add {}/32 dev lo", kOriginIP),
        ns + "ip route add default via 10.1.0.1",
    };
    for (const auto& e : extra) cmds.push_back(ns + e);
    for (const auto& cmd : cmds)
      if (!run(cmd)) return Fail(cmd);
    // The origin binds once its addresses exist, and says when it serves.
    if (::write(wired_, "g", 1) != 1 || ::read(ready_, &c, 1) != 1) return Fail("the origin did not serve");
    return true;
  }
  ~OriginNamespace() {
    if (wired_ >= 0) ::close(wired_);
    if (ready_ >= 0) ::close(ready_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  const std::string& Failed() const { return failed_; }

 private:
  bool Fail(std::string what) {
    failed_ = std::move(what);
    return false;
  }
  pid_t pid_ = -1;
  int wired_ = -1, ready_ = -1;
  std::string failed_;
};

}  // namespace zelk::listener::sing_tun::testing
