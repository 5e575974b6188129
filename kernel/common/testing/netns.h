// Runs a test scenario inside a network namespace of its own: a forked child unshares its
// network namespace, runs the set-up commands (routes, firewall rules), the scenario and the
// clean-up commands, and reports back. Tests skip when not root or without namespaces.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace zelk::testing {

struct NetnsResult {
  bool skipped = false;
  std::string error;  // empty on success
};

// The scenario returns "" on success, else what went wrong. It gets a command runner for
// rules that need values known only inside it (a listener's port).
using Runner = std::function<bool(const std::string& command)>;
inline NetnsResult RunInNetns(const std::vector<std::string>& setup,
                              const std::function<std::string(const Runner&)>& scenario,
                              const std::vector<std::string>& cleanup) {
  if (::geteuid() != 0) return {true, "needs root for a network namespace and firewall rules"};
  int fds[2];
  if (::pipe(fds) != 0) return {false, "pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto report = [&](const std::string& s) {
      (void)!::write(fds[1], s.data(), s.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNET) != 0) report("SKIP:network namespaces unavailable");
    Runner run = [](const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; };
    for (const auto& c : setup) {
      if (!run(c)) report("SKIP:set-up failed: " + c);
    }
    std::string err;
    try {
      err = scenario(run);
    } catch (const std::exception& e) {
      err = std::string("exception: ") + e.what();
    }
    for (const auto& c : cleanup) run(c);
    report(err.empty() ? "OK" : err);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out.rfind("SKIP:", 0) == 0) return {true, out.substr(5)};
  if (out == "OK") return {};
  return {false, out.empty() ? "child ended without a report" : out};
}

}  // namespace zelk::testing
