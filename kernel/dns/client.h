// One configured DNS upstream (`NameServer`) and the upstream client interface that every
// kind of upstream implements: one query message answered by one reply message.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/dns/message/message.h"

namespace zelk::dns {

template <class T>
using Task = boost::asio::awaitable<T>;
using message::Msg;

struct NameServer {
  std::string Net;  // kind of upstream; empty means plain UDP
  std::string Addr;
  api::ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool Equal(const NameServer& other) const;
  // Equal except for the params that only the wrappers read: such records may share one
  // connection-owning client.
  bool transportEqual(const NameServer& other) const;
};

bool isEdns0SubnetParam(const std::string& key);
bool isDisableTypesParam(const std::string& key);
bool isWrapperOnlyParam(const std::string& key);

class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // Text for log lines.
  virtual std::string Address() const = 0;
  virtual Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) = 0;
  // Drops pooled connections.
  virtual void ResetConnection() = 0;
  // The client a wrapper wraps; nullptr for a client that wraps nothing.
  virtual std::shared_ptr<dnsClient> Unwrap() const { return nullptr; }
};
using ClientPtr = std::shared_ptr<dnsClient>;

}  // namespace zelk::dns
