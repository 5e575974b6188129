/*
 * Answers queries through servers that can change while the program runs. For systemClient,
 * getDnsClients rereads the resolv.conf list when it is due, keeps one client per address in
 * dns_clients_ under mu_, and hands copies to ExchangeContext, which sends the query to them or,
 * if there are none, to the defaults. For tailscaleDNSClient, a process-wide registry maps a name
 * to a client and is consulted on each exchange, so registration may come after the client is
 * made.
 */
#include "kernel/dns/system.h"

#include <atomic>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel/common/log/log.h"
#include "kernel/component/resolver/blacklist.h"
#include "kernel/dns/clients.h"

namespace zelk::dns {
namespace {

// An address missing from refreshes in a row counts 1, 2 and on up to 13, and the 14th such
// refresh erases it, as 13 is the first count above 12.
constexpr uint32_t kForgetAfter = 12;

struct tailscaleResolverEntry {
  uint64_t id = 0;
  ClientPtr client;
};

struct TailscaleRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, tailscaleResolverEntry> entries;
  std::atomic<uint64_t> counter{0};
};

TailscaleRegistry& Registry() {
  static TailscaleRegistry r;
  return r;
}

}  // namespace

Result<std::vector<std::string>> dnsReadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return Fail(Error::Wrap(fmt::format("failed to read {}: no such file or directory", path),
                            Error("no such file or directory", ErrorKind::kNotFound)));
  }
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 65536) continue;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key) || key != "nameserver" || !(fields >> value)) continue;
    // Canonical text makes 2001:0db8::0001 and 2001:db8::1 the same key in dns_clients_; a value
    // that is no IP address is dropped.
    if (auto ip = netio::ParseIP(value)) out.push_back(ip->to_string());
  }
  return out;
}

std::shared_ptr<systemClient> newSystemClient() { return std::make_shared<systemClient>(); }

std::pair<std::vector<ClientPtr>, std::optional<Error>> systemClient::getDnsClients() {
  std::lock_guard lock(mu_);
  std::optional<Error> readErr;
  const auto now = std::chrono::steady_clock::now();
  if (!last_flush_ || now - *last_flush_ > refresh_interval_) {
    auto listed = dnsReadConfig(path_);
    if (!listed) {
      readErr = listed.error();
    } else {
      log::Debugln("[DNS] system dns update to [{}]", fmt::join(*listed, " "));
      bool anyListed = false;
      for (const auto& addr : *listed) {
        if (dns_clients_.contains(addr) || resolver::IsSystemDnsBlacklisted({addr})) continue;
        NameServer ns{.Net = "udp", .Addr = netio::JoinHostPort(addr, "53")};
        auto built = transform({ns}, nullptr);
        if (built.empty() || !built.front()) continue;
        dns_clients_[addr] = systemDnsClient{0, built.front()};
      }
      for (auto it = dns_clients_.begin(); it != dns_clients_.end();) {
        if (std::find(listed->begin(), listed->end(), it->first) != listed->end()) {
          it->second.disableTimes = 0;
          anyListed = true;
          ++it;
        } else if (it->second.disableTimes > kForgetAfter) {
          it = dns_clients_.erase(it);
        } else {
          ++it->second.disableTimes;
          ++it;
        }
      }
      // When no listed server has a client, for example because all are blacklisted, the time
      // stays as it was and the next call reads the file again.
      if (anyListed) last_flush_ = now;
    }
  }
  std::vector<ClientPtr> out;
  for (const auto& [addr, e] : dns_clients_) {
    if (e.disableTimes == 0) out.push_back(e.client);
  }
  // Servers kept from an earlier read still serve when the file can't be read now, so the error
  // counts only without them.
  if (!out.empty()) readErr.reset();
  return {std::move(out), std::move(readErr)};
}

Task<Result<Msg>> systemClient::ExchangeContext(Context ctx, Msg query) {
  auto [clients, err] = getDnsClients();
  if (clients.empty() && !default_ns_.empty()) {
    clients = default_ns_;
    err.reset();
  }
  // A readable file that yields no server gives no error; without defaults the query then goes to
  // batchExchange with an empty list.
  if (err) co_return Fail(*err);
  auto reply = co_await batchExchange(std::move(ctx), std::move(clients), std::move(query));
  if (!reply) co_return Fail(reply.error());
  co_return std::move(reply->first);
}

// Reports the state left by the last refresh and does not read the file itself.
std::string systemClient::Address() const {
  std::vector<std::string> addrs;
  bool usingDefault = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& [a, e] : dns_clients_) {
      if (e.disableTimes == 0) addrs.push_back(e.client->Address());
    }
  }
  if (addrs.empty() && !default_ns_.empty()) {
    usingDefault = true;
    for (const auto& c : default_ns_) addrs.push_back(c->Address());
  }
  return fmt::format("system{}({})", usingDefault ? "[defaultNS]" : "", fmt::join(addrs, ","));
}

Task<Result<Msg>> tailscaleDNSClient::ExchangeContext(Context ctx, Msg query) {
  ClientPtr c;
  {
    auto& r = Registry();
    std::shared_lock lock(r.mu);
    // The copied pointer keeps the client alive once the lock is released, which happens before
    // the co_await so that no lock is held across it.
    if (auto it = r.entries.find(name_); it != r.entries.end()) c = it->second.client;
  }
  if (!c) co_return Failf("proxy \"{}\" does not provide Tailscale DNS", name_);
  co_return co_await c->ExchangeContext(std::move(ctx), std::move(query));
}

ClientPtr newTailscaleClient(std::string name) { return std::make_shared<tailscaleDNSClient>(std::move(name)); }

std::function<void()> RegisterTailscaleDnsClient(std::string name, ClientPtr client) {
  auto& r = Registry();
  const uint64_t id = r.counter.fetch_add(1) + 1;
  {
    std::unique_lock lock(r.mu);
    r.entries[name] = tailscaleResolverEntry{id, std::move(client)};
  }
  return [name = std::move(name), id] {
    auto& reg = Registry();
    std::unique_lock lock(reg.mu);
    // With ids 1 and 2 registered in turn under one name, the remover of 1 finds 2 and leaves the
    // entry.
    if (auto it = reg.entries.find(name); it != reg.entries.end() && it->second.id == id) {
      reg.entries.erase(it);
    }
  };
}

}  // namespace zelk::dns
