// The system hosts file (/etc/hosts), read on demand and cached: the cached names serve for 5
// seconds, after which the file is examined again and only re-read when its modification time
// or size changed. All work, the reading included, runs under one lock, so concurrent lookups
// wait for one reader; the file is small and read at most every few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk::resolver::hosts {

class HostsFile {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HostsFile(std::string path, std::function<Clock::time_point()> now = Clock::now);

  // The address texts listed for the name (ASCII case ignored), in file order; empty when the
  // name is not there or the file cannot be read.
  std::vector<std::string> Lookup(std::string_view name);

 private:
  void refreshLocked();

  const std::string path_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Clock::time_point expire_{};
  std::string path_read_;
  std::unordered_map<std::string, std::vector<std::string>> by_name_;
  int64_t mtime_ns_ = 0;
  int64_t size_ = 0;
};

// The process's reader of /etc/hosts.
HostsFile& SystemHostsFile();

// The addresses /etc/hosts lists for the name.
inline std::vector<std::string> LookupStaticHost(std::string_view name) { return SystemHostsFile().Lookup(name); }

// A name as the cache keys it: ASCII letters lowered, and a trailing "." added to a name that
// contains a "." but does not end with one.
std::string AbsDomainName(std::string_view name);

}  // namespace zelk::resolver::hosts
