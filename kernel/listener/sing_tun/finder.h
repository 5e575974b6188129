// The two interface finders of the TUN inbound. The default finder is the TUN library's view
// of the machine's interfaces: one process-wide snapshot, refreshed on demand (and by the
// listener on every network change), read without blocking. The dialer finder names the
// physical interface an outbound socket should leave by, never the TUN device itself, so
// proxied traffic does not loop back into the TUN.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel/common/atomic/typed.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/component/iface/iface.h"

namespace zelk::listener::sing_tun {

class DefaultInterfaceFinder {
 public:
  explicit DefaultInterfaceFinder(iface::Lister lister = iface::SystemInterfaces) : lister_(std::move(lister)) {}
  // The process's finder over the system's interfaces.
  static DefaultInterfaceFinder& Default();

  // Lists the interfaces again; also flushes the kernel's interface cache so the dialer
  // sees the same change.
  Result<void> Update();
  std::vector<iface::InterfacePtr> Interfaces();
  Result<iface::InterfacePtr> ByName(const std::string& name);
  Result<iface::InterfacePtr> ByIndex(int index);
  Result<iface::InterfacePtr> ByAddr(const netio::IPAddr& address);

  // For tests: whether the system knows a name or an index.
  std::function<bool(const std::string&)> systemHasName;
  std::function<bool(int)> systemHasIndex;

 private:
  Result<iface::SnapshotPtr> Snapshot();
  iface::Lister lister_;
  atomic::TypedValue<iface::SnapshotPtr> snapshot_;
};

class DialerInterfaceFinder final : public dialer::InterfaceFinder {
 public:
  // `defaultInterface` gives the name of the monitor's current default interface ("" when
  // there is none).
  DialerInterfaceFinder(std::string tunName, DefaultInterfaceFinder& finder,
                        std::function<std::string()> defaultInterface)
      : tun_name_(std::move(tunName)), finder_(finder), default_interface_(std::move(defaultInterface)) {}

  std::string DefaultInterfaceName(const netio::IPAddr& address);
  // The destination's own interface, else the default interface; "<invalid>" when neither
  // gives a name other than the TUN's.
  std::string FindInterfaceName(const netio::IPAddr& destination) override;

 private:
  std::string tun_name_;
  DefaultInterfaceFinder& finder_;
  std::function<std::string()> default_interface_;
};

}  // namespace zelk::listener::sing_tun
