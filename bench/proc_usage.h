// What a process has used so far, read from /proc: for benchmarks that set one process's cost
// beside another's.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::bench {

// User plus system CPU seconds of a process (fields 14 and 15 of its stat line), its finished
// threads included; 0 when it is gone.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of a process and all its descendants: each live one's own time plus what its
// reaped children left it (fields 16 and 17), so a forking server's workers count whether
// they still run or have exited.
inline double ProcessTreeCpuSeconds(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, unsigned long long> ticks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    pid_t ppid = 0;
    unsigned long long sum = 0;
    for (int i = 3; i <= 17 && rest >> field; ++i) {
      if (i == 4) ppid = pid_t(std::stol(field));
      if (i >= 14) sum += std::stoull(field);
    }
    const pid_t pid = pid_t(std::stol(name));
    children[ppid].push_back(pid);
    ticks[pid] = sum;
  }
  unsigned long long total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    total += ticks[p];
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return double(total) / double(::sysconf(_SC_CLK_TCK));
}

// The system's load average over 1, 5 and 15 minutes, as /proc/loadavg gives it: printed with
// figures taken on a machine that may be shared.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A KiB figure of a process's status file ("VmRSS:", "RssAnon:", "VmHWM:"...); -1 when the process
// or the line is gone.
inline double StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  }
  return -1;
}

// The proportional set size in KiB: the resident pages with each shared one divided among the
// processes that map it (what the process costs beside the others); -1 when it is gone.
inline double ProportionalKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4));
  }
  return -1;
}

// Resident memory of a process in KiB (VmRSS); -1 when it is gone.
inline double ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }

}  // namespace zelk::bench
