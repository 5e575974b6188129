// The upstream clients built by `transform`: the plain UDP/TCP client, the fixed-response-code
// client, the two wrappers an upstream gets from its params (client subnet, type suppression),
// and the group exchange that races one query over several upstreams.
#pragma once

#include <set>
#include <tuple>

#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/client.h"
#include "kernel/dns/upstream_dialer.h"

namespace zelk::dns {

// The plain client: a new connection per query, a UDP reply with the TC flag fetched again
// over TCP.
class client final : public dnsClient {
 public:
  client(std::string host, std::string port, UpstreamDialerPtr dialer, std::string schema);
  std::string Address() const override;
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override {}

 private:
  std::string target() const;
  std::string host_, port_;
  UpstreamDialerPtr dialer_;
  std::string schema_;
};

// address "host:port"; net beginning with "tcp" gives TCP, anything else UDP.
ClientPtr newClient(const std::string& address, resolver::ResolverPtr r, const std::string& net,
                    const std::map<std::string, std::string>& params, api::ProxyAdapterPtr proxyAdapter,
                    const std::string& proxyName);

// Answers every query at once with a fixed response code.
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(uint16_t rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override {}

 private:
  uint16_t rcode_;
  std::string addr_;
};

// "success", "format_error", "server_failure", "name_error", "not_implemented", "refused".
Result<ClientPtr> newRCodeClient(const std::string& name);

struct IPPrefix {
  netio::IPAddr addr;
  int bits = 0;
};

// A wrapper: address and connections are those of the client it wraps.
class wrappedClient : public dnsClient {
 public:
  explicit wrappedClient(ClientPtr c) : c_(std::move(c)) {}
  std::string Address() const override { return c_->Address(); }
  void ResetConnection() override { c_->ResetConnection(); }
  ClientPtr Unwrap() const override { return c_; }

 protected:
  ClientPtr c_;
};

class clientWithEdns0Subnet final : public wrappedClient {
 public:
  clientWithEdns0Subnet(ClientPtr c, IPPrefix prefix, bool override)
      : wrappedClient(std::move(c)), ecs_prefix_(prefix), ecs_override_(override) {}
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;

 private:
  IPPrefix ecs_prefix_;
  bool ecs_override_;
};

class clientWithDisableTypes final : public wrappedClient {
 public:
  clientWithDisableTypes(ClientPtr c, std::set<uint16_t> types)
      : wrappedClient(std::move(c)), disable_types_(std::move(types)) {}
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;

 private:
  std::set<uint16_t> disable_types_;
};

ClientPtr wrapClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params);
ClientPtr wrapClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params);
// Removes every wrapper, then applies the wrappers the params ask for (type suppression
// outermost).
ClientPtr rewrapClient(ClientPtr c, const std::map<std::string, std::string>& params);
// Puts the client subnet into the query; false when it left the query as it was.
bool setEdns0Subnet(Msg& query, const IPPrefix& prefix, bool override);

// (reply, cacheable): cacheable is false only when a fixed-response-code client answered.
Task<Result<std::pair<Msg, bool>>> batchExchange(Context ctx, std::vector<ClientPtr> clients, Msg query);

// One client per record, in order, by the record's kind; a record whose kind cannot be built
// gives no client (the reason is logged). r resolves upstream host names.
std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r);

}  // namespace zelk::dns
