// The TUN inbound: a TUN device with its addresses and (optionally) automatic routes, a stack
// that hands every flow to the flow handler, the network and default-interface monitors, the
// built-in DNS addresses (each device address plus one) and, with `auto-detect-interface`, the
// dialer's process-wide interface finder. Close releases everything New made, in reverse, and
// gives back the process-wide hooks only while they are still its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/provider/provider.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/utils/callback.h"
#include "kernel/listener/config/tun.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/tun/redirect/redirect.h"

namespace zelk::tun {
struct DeviceOptions;
class Device;
class Stack;
class NetworkUpdateMonitor;
class DefaultInterfaceMonitor;
}  // namespace zelk::tun

namespace zelk::listener::sing_tun {

class ListenerHandler;
class DialerInterfaceFinder;
class RedirectServer;

inline constexpr const char* kDefaultDeviceName = "zelk_cloud";

// The device name for an empty `device` option.
std::string CalculateInterfaceName(const std::string& name);
// The name of the TUN device behind a descriptor.
Result<std::string> getTunnelName(int fd);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Without additions the traffic is named "DEFAULT-TUN". Tasks and sockets live on `ex`.
  static Result<std::shared_ptr<Listener>> New(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel,
                                               inbound::Additions additions, config::Tun options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  Result<void> Close();
  // Takes the process-wide routing mark and interface finder back if they were released
  // meanwhile.
  void OnReload();
  config::Tun Config() const { return options_; }
  std::string Address() const { return addr_str_; }
  const std::string& TunName() const { return tun_name_; }
  const std::vector<std::string>& DnsServerIp() const { return dns_server_ip_; }
  // Packets the stack took from the device, and the wake-ups it took them in.
  std::pair<uint64_t, uint64_t> PacketsAndWakeups() const;
  // Which firewall the auto-redirect uses; none without auto-redirect.
  std::optional<tun::redirect::Backend> AutoRedirectBackend() const;

  // Collects (or drops) the provider's address set; with push the firewall gets the new sets.
  void updateRule(const api::provider::RuleProviderPtr& provider, bool exclude, bool push);
  void ruleUpdateCallback(const api::provider::RuleProviderPtr& provider);

 private:
  Listener() = default;
  // Steps of New around the firewall redirect.
  Result<void> PrepareAutoRedirect(const api::TunnelPtr& tunnel, tun::DeviceOptions& dev,
                                   std::vector<std::vector<uint8_t>> includeMAC,
                                   std::vector<std::vector<uint8_t>> excludeMAC);
  Result<void> StartAutoRedirect(const boost::asio::any_io_executor& ex, const api::TunnelPtr& tunnel,
                                 const tun::DeviceOptions& dev);

  bool closed_ = false;
  config::Tun options_;
  std::shared_ptr<ListenerHandler> handler_;
  std::string tun_name_;
  std::string addr_str_;
  std::shared_ptr<tun::Device> tun_if_;
  std::unique_ptr<tun::Stack> tun_stack_;
  std::shared_ptr<tun::NetworkUpdateMonitor> network_update_monitor_;
  std::shared_ptr<tun::DefaultInterfaceMonitor> default_interface_monitor_;
  std::shared_ptr<DialerInterfaceFinder> c_dialer_interface_finder_;
  std::unique_ptr<tun::redirect::AutoRedirect> auto_redirect_;
  std::unique_ptr<RedirectServer> redirect_server_;
  int32_t auto_redirect_output_mark_ = 0;
  std::shared_ptr<utils::callbackCloser<api::provider::RuleProviderPtr>> rule_update_callback_closer_;
  std::mutex rule_update_mutex_;
  std::map<std::string, tun::redirect::AddressSet> route_address_map_;
  std::map<std::string, tun::redirect::AddressSet> route_exclude_address_map_;
  std::vector<tun::redirect::AddressSet> route_address_set_;
  std::vector<tun::redirect::AddressSet> route_exclude_address_set_;
  std::vector<std::string> dns_server_ip_;
};

}  // namespace zelk::listener::sing_tun
