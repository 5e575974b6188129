// Upstreams that follow something other than one fixed server: the system client over the
// name servers of /etc/resolv.conf, and the client of the DNS transport that a tunnel
// outbound registers under its name.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "kernel/dns/client.h"

namespace zelk::dns {

class systemClient final : public dnsClient {
 public:
  explicit systemClient(std::vector<ClientPtr> defaultNS = {}, std::string path = "/etc/resolv.conf",
                        std::chrono::seconds refreshInterval = std::chrono::seconds(300))
      : default_ns_(std::move(defaultNS)), path_(std::move(path)), refresh_interval_(refreshInterval) {}
  std::string Address() const override;
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override {}

  // The servers in use (refreshing the list when it is due), or the read error when none is.
  std::pair<std::vector<ClientPtr>, std::optional<Error>> getDnsClients();

 private:
  struct systemDnsClient {
    uint32_t disableTimes = 0;
    ClientPtr client;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, systemDnsClient> dns_clients_;
  std::optional<std::chrono::steady_clock::time_point> last_flush_;
  std::vector<ClientPtr> default_ns_;
  std::string path_;
  std::chrono::seconds refresh_interval_;
};

std::shared_ptr<systemClient> newSystemClient();

// The name server addresses of a resolv.conf file, in canonical text form.
Result<std::vector<std::string>> dnsReadConfig(const std::string& path = "/etc/resolv.conf");

class tailscaleDNSClient final : public dnsClient {
 public:
  explicit tailscaleDNSClient(std::string name) : name_(std::move(name)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override {}

 private:
  std::string name_;
};

ClientPtr newTailscaleClient(std::string name);

// Enters a tunnel outbound's DNS transport under its name; the returned function removes it
// again unless a later registration under the same name took its place.
std::function<void()> RegisterTailscaleDnsClient(std::string name, ClientPtr client);

}  // namespace zelk::dns
