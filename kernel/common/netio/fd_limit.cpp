/*
 * Lifts the process's soft descriptor limit as far as the hard limit or nr_open lets it, and
 * reports the value in force or the error of the system call that failed.
 */
#include "kernel/common/netio/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace zelk::netio {

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Fail(Error("getrlimit: " + std::string(std::strerror(errno))));
  }
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    // The soft limit of descriptors may not be unlimited: nr_open is the ceiling.
    uint64_t nr_open = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
    // If the file cannot be read, nr_open stays 0 and the current soft limit stands, reported as a
    // success.
    if (nr_open == 0) return static_cast<uint64_t>(rl.rlim_cur);
    want = nr_open;
  }
  if (rl.rlim_cur >= want) return static_cast<uint64_t>(rl.rlim_cur);
  rl.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Fail(Error("setrlimit: " + std::string(std::strerror(errno))));
  }
  return static_cast<uint64_t>(want);
}

}  // namespace zelk::netio
