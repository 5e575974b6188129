// Runs one disabled test of this binary in a fresh process of its own, for cases that change
// what the whole process may do (its descriptor limit). Out of descriptors, the sanitizers'
// dynamic-type check (which opens a pipe on a cache miss) would fail in the child, so the child
// runs with that check suppressed where the type can still be named; a suppression cannot help
// where the check cannot read the object's type at all (a thread's first run, for one), so such
// a case waits for the process's other threads to be asleep before it takes the last descriptors.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::testing {

// The exit status of `--gtest_filter=<filter>` in a started copy of this binary; -1 when it
// could not be started or did not exit.
inline int RunDisabledTestInChild(const std::string& filter) {
  const std::string suppressions = ::testing::TempDir() + "child_test_ubsan.supp";
  if (std::FILE* f = std::fopen(suppressions.c_str(), "w")) {
    std::fputs("vptr_check:*\n", f);
    std::fclose(f);
  } else {
    return -1;
  }
  const char* inherited = std::getenv("UBSAN_OPTIONS");
  std::string ubsan = "UBSAN_OPTIONS=" + std::string(inherited ? inherited : "") + ":suppressions=" + suppressions;
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("UBSAN_OPTIONS=")) envp.push_back(*e);
  }
  envp.push_back(ubsan.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// True once every other thread of this process is asleep (blocked in the kernel) at two looks
// 5 ms apart: each thread started so far has run up to where it waits. False after `limit`.
inline bool WaitForSleepingThreads(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::string self = std::to_string(::gettid());
  auto allAsleep = [&] {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      if (task.path().filename() == self) continue;
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;  // ended meanwhile
      const char state = stat[close + 2];
      if (state != 'S' && state != 'D' && state != 'Z' && state != 'X') return false;
    }
    return !ec;
  };
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int quiet = 0; quiet < 2;) {
    if (std::chrono::steady_clock::now() > until) return false;
    quiet = allAsleep() ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zelk::testing
