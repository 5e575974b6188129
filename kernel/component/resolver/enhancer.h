// The fake-IP and address-to-host side of the kernel's DNS, as the rest of the kernel reaches
// it: the interface, its process-wide slot (empty while the kernel's DNS is off) and the
// pass-throughs, which give the answers of "no enhancer" while the slot is empty.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kernel/common/atomic/typed.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::resolver {

class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual std::optional<std::string> FindHostByIP(const netio::IPAddr& ip) const = 0;
  virtual Result<void> FlushFakeIP() = 0;
  virtual void InsertHostByIP(const netio::IPAddr& ip, const std::string& host) = 0;
  virtual bool IsExistFakeIP(const netio::IPAddr& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const netio::IPAddr& ip) const = 0;
  virtual bool IsFakeIP(const netio::IPAddr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

inline atomic::TypedValue<EnhancerPtr> EnhancerHook;

std::optional<std::string> FindHostByIP(const netio::IPAddr& ip);
bool IsFakeIP(const netio::IPAddr& ip);
bool MappingEnabled();
Result<void> FlushFakeIP();
void StoreFakePoolState();

}  // namespace zelk::resolver
