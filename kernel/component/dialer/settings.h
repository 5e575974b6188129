// The dialer's process-wide settings, read once at every dial: a change affects later dials
// only. The configuration apply writes them; the TUN inbound claims the mark and installs its
// interface finder by compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/common/atomic/typed.h"
#include "kernel/common/netio/addr.h"

namespace zelk::dialer {

// Picks the interface for a destination when none is configured. The finder that the TUN
// inbound installs answers "<invalid>" when nothing usable is found, so that binding fails
// instead of looping back into the TUN device.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const netio::IPAddr& address) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

inline atomic::TypedValue<std::string> GlobalInterfaceName;
inline std::atomic<int32_t> GlobalRoutingMark{0};
inline atomic::TypedValue<InterfaceFinderPtr> GlobalInterfaceFinder;

void SetTcpConcurrent(bool enabled);
bool GetTcpConcurrent();

}  // namespace zelk::dialer
