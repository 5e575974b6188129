// The client side of ECH: an outbound's ECH `Config` yields the server's ECHConfigList for
// each connection (a fixed list, or one looked up in DNS), and ClientHandle puts it into a
// client TLS configuration just before the handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"

namespace zelk::ech {

template <class T>
using Task = boost::asio::awaitable<T>;
using ConfigList = std::vector<uint8_t>;

// Looks up the ECHConfigList of a host (the "ech" parameter of its DNS HTTPS record).
using ECHLookup = std::function<Task<Result<ConfigList>>(Context ctx, std::string host)>;

struct Config {
  // (context, server name of the connection) -> the ECHConfigList. Holds no mutable state: it
  // runs on many connection tasks at once.
  std::function<Task<Result<ConfigList>>(Context ctx, std::string serverName)> GetEncryptedClientHelloConfigList;
};
using ConfigPtr = std::shared_ptr<const Config>;

// A fixed list from standard padded base64, decoded once; the same bytes for every server
// name. Fails with "base64 decode ech config string failed: <error>".
Result<ConfigPtr> NewFixedConfig(std::string_view base64);
// A list looked up at each connection for queryServerName, or for the connection's server
// name when that is empty; the lookup's result or error is the operation's.
ConfigPtr NewLookupConfig(std::string queryServerName, ECHLookup lookup);

inline constexpr uint16_t kVersionTLS13 = 0x0304;

// Steps 3 and 4 of ClientHandle on any configuration with the ECH list and version bounds:
// a set bound below TLS 1.3 is raised to it, an unset (zero) one stays unset.
template <class TLSConfig>
void ApplyConfigList(TLSConfig& tls, ConfigList list) {
  tls.EncryptedClientHelloConfigList = std::move(list);
  if (tls.MinVersion != 0 && tls.MinVersion < kVersionTLS13) tls.MinVersion = kVersionTLS13;
  if (tls.MaxVersion != 0 && tls.MaxVersion < kVersionTLS13) tls.MaxVersion = kVersionTLS13;
}

// Without a config nothing happens; otherwise the list for the configuration's server name
// goes into it ("resolve ECH config error: <error>" when the operation fails). The same steps
// serve the standard and the fingerprinting configuration. The configuration must outlive the
// awaited call.
template <class TLSConfig>
Task<Result<>> ClientHandleOn(ConfigPtr config, Context ctx, TLSConfig* tls) {
  if (!config) co_return Result<>{};
  auto list = co_await config->GetEncryptedClientHelloConfigList(std::move(ctx), tls->ServerName);
  if (!list) co_return Failf("resolve ECH config error: {}", list.error());
  ApplyConfigList(*tls, std::move(*list));
  co_return Result<>{};
}

}  // namespace zelk::ech
