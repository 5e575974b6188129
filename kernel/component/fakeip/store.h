// Where a fake-IP pool keeps its mappings, host to address and address to host: in memory
// (memory_store.h) or in the cache file (cachefile_store.h). The pool holds its own lock around
// every call, so a store only needs to be safe for one caller at a time per pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::fakeip {

using IPAddr = netio::IPAddr;

class store {
 public:
  virtual ~store() = default;
  // Copies this store's mappings into the other (only between memory stores).
  virtual void CloneTo(store& other) = 0;
  // Forgets the address and the host that held it.
  virtual void DelByIP(const IPAddr& ip) = 0;
  virtual bool Exist(const IPAddr& ip) = 0;
  virtual Result<void> FlushFakeIP() = 0;
  virtual std::optional<IPAddr> GetByHost(const std::string& host) = 0;
  virtual std::optional<std::string> GetByIP(const IPAddr& ip) = 0;
  virtual void PutByHost(const std::string& host, const IPAddr& ip) = 0;
  virtual void PutByIP(const IPAddr& ip, const std::string& host) = 0;
};

}  // namespace zelk::fakeip
