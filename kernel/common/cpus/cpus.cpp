/*
 * Wraps the Linux affinity calls to list and set the CPUs of threads, and compares the running
 * kernel's release with a minimum to tell whether reuseport groups honour the incoming CPU.
 */
#include "kernel/common/cpus/cpus.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>

namespace zelk {

std::vector<int> UsableCpus() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread; on failure the list stays empty.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) out.push_back(c);
    }
  }
  return out;
}

bool HoldToCpu(pthread_t thread, int cpu) {
  // CPU_SET needs an index inside the fixed-size set.
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

void RunOnProcessCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The main thread's id is the process's.
  if (::sched_getaffinity(::getpid(), sizeof set, &set) != 0) return;
  (void)::sched_setaffinity(0, sizeof set, &set);
}

bool ReleaseAtLeast(std::string_view release, int major, int minor) {
  int got[2] = {0, 0};
  const char* p = release.data();
  const char* end = release.data() + release.size();
  for (int i = 0; i < 2; ++i) {
    auto [next, ec] = std::from_chars(p, end, got[i]);
    if (ec != std::errc() || next == p) return false;
    p = next;
    if (i == 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  // Compared as numbers, not text: "6.10" passes for 6.1 because 10 >= 1, and "7.0" passes on its
  // major alone.
  return got[0] > major || (got[0] == major && got[1] >= minor);
}

bool ReuseportSteersByIncomingCpu() {
  // Linux 6.1 made a reuseport group honour SO_INCOMING_CPU.
  static const bool steers = [] {
    // Runs once, on first use; a failed uname counts as no support.
    utsname u{};
    return ::uname(&u) == 0 && ReleaseAtLeast(u.release, 6, 1);
  }();
  return steers;
}

}  // namespace zelk
