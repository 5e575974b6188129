// The TUN inbound: a TUN device with its addresses and (optionally) automatic routes, a stack
// that hands every flow to the flow handler, the network and default-interface monitors, the
// built-in DNS addresses (each device address plus one) and, with `auto-detect-interface`, the
// dialer's process-wide interface finder. Close releases everything New made, in reverse, and
// gives back the process-wide hooks only while they are still its own.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/adapter/inbound/addition.h"
#include "kernel/constant/tunnel.h"
#include "kernel/listener/config/tun.h"

namespace zelk::tun {
class Device;
class Stack;
class NetworkUpdateMonitor;
class DefaultInterfaceMonitor;
}  // namespace zelk::tun

namespace zelk::listener::sing_tun {

class ListenerHandler;
class DialerInterfaceFinder;

inline constexpr const char* kDefaultDeviceName = "zelk_cloud";

// The device name for an empty `device` option.
std::string CalculateInterfaceName(const std::string& name);
// The name of the TUN device behind a descriptor.
Result<std::string> getTunnelName(int fd);

class Listener {
 public:
  // Without additions the traffic is named "DEFAULT-TUN". Tasks and sockets live on `ex`.
  static Result<std::shared_ptr<Listener>> New(const boost::asio::any_io_executor& ex,
                                               constant::TunnelPtr tunnel,
                                               inbound::Additions additions, config::Tun options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  Result<void> Close();
  // Takes the process-wide interface finder back if it was released meanwhile.
  void OnReload();
  config::Tun Config() const { return options_; }
  std::string Address() const { return addrStr_; }
  const std::string& TunName() const { return tunName_; }
  const std::vector<std::string>& DnsServerIp() const { return dnsServerIp_; }
  // Packets the stack took from the device, and the wake-ups it took them in.
  std::pair<uint64_t, uint64_t> PacketsAndWakeups() const;

 private:
  Listener() = default;

  bool closed_ = false;
  config::Tun options_;
  std::shared_ptr<ListenerHandler> handler_;
  std::string tunName_;
  std::string addrStr_;
  std::shared_ptr<tun::Device> tunIf_;
  std::unique_ptr<tun::Stack> tunStack_;
  std::shared_ptr<tun::NetworkUpdateMonitor> networkUpdateMonitor_;
  std::shared_ptr<tun::DefaultInterfaceMonitor> defaultInterfaceMonitor_;
  std::shared_ptr<DialerInterfaceFinder> cDialerInterfaceFinder_;
  std::vector<std::string> dnsServerIp_;
};

}  // namespace zelk::listener::sing_tun
