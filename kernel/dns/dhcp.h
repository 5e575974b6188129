// An upstream named by a network interface: the DNS servers the interface's DHCP server
// hands out, asked as plain UDP upstreams all at once. The learned servers are kept for an
// hour and learned again sooner when the interface's IPv4 address changes; the interface is
// looked at no more than once every 20 s, and at most one discovery runs at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "kernel/component/iface/iface.h"
#include "kernel/dns/client.h"

namespace zelk::singleflight {
class Latch;
}

namespace zelk::dns {

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  using Discover = std::function<Task<Result<std::vector<netio::IPAddr>>>(Context, std::string)>;
  // The interface's IPv4 address and prefix.
  using LookupAddr = std::function<Task<Result<iface::Prefix>>(std::string)>;
  // What the client talks to and its clock; each empty one takes the system's.
  struct Environment {
    Discover discover;
    LookupAddr lookup;
    std::function<Clock::time_point()> now;
  };
  static constexpr auto kIfaceRecheck = std::chrono::seconds(20);
  static constexpr auto kDNSLifetime = std::chrono::hours(1);
  static constexpr auto kDiscoveryTimeout = std::chrono::seconds(60);

  explicit dhcpClient(std::string ifaceName, Environment env = {});

  // The learned upstreams' addresses joined by ","; empty before the first discovery.
  std::string Address() const override;
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override;

 private:
  Task<Result<std::vector<ClientPtr>>> resolve(Context ctx);
  // Looks at the interface when it is due; may start a discovery.
  Task<void> invalidate(boost::asio::any_io_executor ex);
  void begin();   // under lock_: a check or discovery starts
  void finish();  // under lock_: one ended
  std::vector<ClientPtr> snapshot() const;

  std::string iface_name_;
  Environment env_;
  mutable std::mutex lock_;
  Clock::time_point iface_invalidate_{};
  Clock::time_point dns_invalidate_{};
  std::optional<iface::Prefix> iface_addr_;
  bool discovering_ = false;
  int pending_ = 0;                            // checks and discoveries running
  std::shared_ptr<singleflight::Latch> done_;  // present while pending_ > 0
  std::vector<ClientPtr> clients_;
  std::optional<Error> err_;
};

std::shared_ptr<dhcpClient> newDHCPClient(const std::string& ifaceName);

}  // namespace zelk::dns
