// What a process has used so far, read from /proc: for benchmarks that set one process's cost
// beside another's.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::bench {

// The fields of a stat line behind the command's closing parenthesis; empty when the file is
// gone. StatField numbers them as proc(5) does (the state is field 3).
inline std::vector<std::string> StatFields(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  std::vector<std::string> out;
  if (!std::getline(in, line)) return out;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return out;
  std::istringstream rest(line.substr(close + 2));
  for (std::string field; rest >> field;) out.push_back(field);
  return out;
}

inline unsigned long long StatField(const std::vector<std::string>& fields, size_t n) {
  return n >= 3 && n - 3 < fields.size() ? std::stoull(fields[n - 3]) : 0;
}

// User plus system ticks (fields 14 and 15) of a process or a thread.
inline unsigned long long CpuTicks(const std::vector<std::string>& fields) {
  return StatField(fields, 14) + StatField(fields, 15);
}

inline double TicksToSeconds(unsigned long long ticks) { return double(ticks) / double(::sysconf(_SC_CLK_TCK)); }

// User plus system CPU seconds of a process, its finished threads included; 0 when it is gone.
inline double ProcessCpuSeconds(pid_t pid) {
  return TicksToSeconds(CpuTicks(StatFields("/proc/" + std::to_string(pid) + "/stat")));
}

// CPU seconds of each live thread of a process, by thread id: the busiest thread tells whether
// a path that runs one stream on one thread is bound by that thread.
inline std::map<pid_t, double> ThreadCpuSeconds(pid_t pid) {
  std::map<pid_t, double> out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    auto fields = StatFields(entry.path() / "stat");
    if (fields.empty()) continue;
    out[pid_t(std::stol(entry.path().filename().string()))] = TicksToSeconds(CpuTicks(fields));
  }
  return out;
}

// The largest share of a core one thread of `pid` used between two readings `secs` apart.
inline double BusiestThread(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after, double secs) {
  double most = 0;
  for (const auto& [tid, cpu] : after) {
    auto was = before.find(tid);
    most = std::max(most, cpu - (was == before.end() ? 0 : was->second));
  }
  return secs > 0 ? most / secs : 0;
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
    auto fields = StatFields(entry.path() / "stat");
    if (fields.empty()) continue;
    pid_t ppid = pid_t(StatField(fields, 4));
    unsigned long long sum = CpuTicks(fields) + StatField(fields, 16) + StatField(fields, 17);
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
  return TicksToSeconds(total);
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
