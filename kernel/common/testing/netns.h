// Runs a test scenario inside a network namespace of its own. The test binary starts itself
// again, filtered to the running test: in that fresh process (a plain fork would copy the
// parent's locks in whatever state its other threads left them, and the child would hang on
// the first one, such as the log ring's) the same call unshares the network namespace, runs
// the set-up commands (routes, firewall rules), the scenario and the clean-up commands, and
// reports back through a pipe. Tests skip when not root or without namespaces.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace zelk::testing {

struct NetnsResult {
  bool skipped = false;
  std::string error;  // empty on success
};

// The scenario returns "" on success, else what went wrong. It gets a command runner for
// rules that need values known only inside it (a listener's port).
using Runner = std::function<bool(const std::string& command)>;

namespace netns_detail {

// In the started process: the report descriptor and which call of the test runs here.
inline constexpr const char* kReportFdVar = "ZELK_NETNS_REPORT_FD";
inline constexpr const char* kCallVar = "ZELK_NETNS_CALL";
inline constexpr const char* kTsanOptionsVar = "TSAN_OPTIONS";

// The position of this call among the calls of the running test, from 0.
inline int NextCall() {
  static std::string test;
  static int calls = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string now = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
  if (now != test) {
    test = now;
    calls = 0;
  }
  return calls++;
}

[[noreturn]] inline void Report(int fd, const std::string& s) {
  (void)!::write(fd, s.data(), s.size());
  ::_exit(0);
}

// Runs in the started process: the namespace, the scenario, the report; never returns.
[[noreturn]] inline void RunHere(int fd, const std::vector<std::string>& setup,
                                 const std::function<std::string(const Runner&)>& scenario,
                                 const std::vector<std::string>& cleanup) {
  if (::unshare(CLONE_NEWNET) != 0) Report(fd, "SKIP:network namespaces unavailable");
  Runner run = [](const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; };
  for (const auto& c : setup) {
    if (!run(c)) Report(fd, "SKIP:set-up failed: " + c);
  }
  std::string err;
  try {
    err = scenario(run);
  } catch (const std::exception& e) {
    err = std::string("exception: ") + e.what();
  }
  for (const auto& c : cleanup) run(c);
  Report(fd, err.empty() ? "OK" : err);
}

}  // namespace netns_detail

inline NetnsResult RunInNetns(const std::vector<std::string>& setup,
                              const std::function<std::string(const Runner&)>& scenario,
                              const std::vector<std::string>& cleanup) {
  if (::geteuid() != 0) return {true, "needs root for a network namespace and firewall rules"};
  const int call = netns_detail::NextCall();
  const char* reportFd = std::getenv(netns_detail::kReportFdVar);
  const char* runCall = std::getenv(netns_detail::kCallVar);
  if (reportFd != nullptr && runCall != nullptr) {
    // The started process: the earlier calls of the test ran in processes of their own.
    if (std::atoi(runCall) != call) return {};
    netns_detail::RunHere(std::atoi(reportFd), setup, scenario, cleanup);
  }

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return {false, "not inside a test"};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, "pipe failed"};
  // The write end stays open across the exec; the read end does not.
  if (::fcntl(fds[1], F_SETFD, 0) != 0) return {false, "fcntl failed"};
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  // The started process ends at its report, in the middle of the test, with the test's other
  // threads (and those of the code it runs) still there: the thread checker is told not to
  // take them for leaks. Every other fault it finds there still fails the test.
  const char* tsan = std::getenv(netns_detail::kTsanOptionsVar);
  std::vector<std::string> vars = {std::string(netns_detail::kReportFdVar) + "=" + std::to_string(fds[1]),
                                   std::string(netns_detail::kCallVar) + "=" + std::to_string(call),
                                   std::string(netns_detail::kTsanOptionsVar) + "=" +
                                       (tsan ? std::string(tsan) + ":" : "") + "report_thread_leaks=0"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with(netns_detail::kReportFdVar) && !v.starts_with(netns_detail::kCallVar) &&
        !v.starts_with(std::string(netns_detail::kTsanOptionsVar) + "="))
      envp.push_back(*e);
  }
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return {false, "could not start the test binary again"};
  }
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out.rfind("SKIP:", 0) == 0) return {true, out.substr(5)};
  // A sanitizer that found a fault in the scenario's process reports it at that process's
  // end, and says so in its exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string what = out == "OK" ? "the scenario passed" : out.empty() ? "child ended without a report" : out;
    return {false, what + "; its process ended with status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))};
  }
  if (out == "OK") return {};
  return {false, out.empty() ? "child ended without a report" : out};
}

// Runs fn() with this thread in the named namespace (/var/run/netns/<name>), so that the
// sockets, threads and processes it makes are there; the thread goes back to its own before
// it returns. What fn returns, or a value-initialised result (and a test failure) when the
// namespace cannot be entered.
template <class F>
auto InNamedNetns(const std::string& name, F fn) -> decltype(fn()) {
  const int ours = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string path = "/var/run/netns/" + name;
  const int theirs = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  decltype(fn()) made{};
  if (ours >= 0 && theirs >= 0 && ::setns(theirs, CLONE_NEWNET) == 0) {
    made = fn();
    EXPECT_EQ(::setns(ours, CLONE_NEWNET), 0);
  } else {
    ADD_FAILURE() << "cannot enter " << path;
  }
  if (ours >= 0) ::close(ours);
  if (theirs >= 0) ::close(theirs);
  return made;
}

}  // namespace zelk::testing
