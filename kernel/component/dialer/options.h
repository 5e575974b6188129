// The per-call options of the outbound dialer: a record built by applying option setters in
// order (a later one overrides an earlier one) to a record whose fields are all empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::dialer {

// Does the connecting for the dialer, which then only resolves and races the addresses
// (QUIC transports, overlay outbounds).
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  // address is "ip:port", IPv6 in brackets.
  virtual netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

using NetDialFn = std::function<netio::Task<Result<netio::ConnPtr>>(Context, std::string, std::string)>;
// A plain function used as a NetDialer.
NetDialerPtr NetDialerFunc(NetDialFn fn);

struct option {
  std::string interfaceName;
  bool addrReuse = false;
  int32_t routingMark = 0;
  int network = 0;  // 0, 4 or 6: restricts the dial to one family
  int prefer = 0;   // 0, 4 or 6: the primary family of a race
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;
  NetDialerPtr netDialer;
};

using Option = std::function<void(option&)>;

Option WithInterface(std::string name);
Option WithAddrReuse(bool reuse);
Option WithRoutingMark(int32_t mark);
Option WithResolver(resolver::ResolverPtr r);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithOnlySingleStack(bool isIPv4);
Option WithTFO(bool tfo);
Option WithMPTCP(bool mpTcp);
Option WithNetDialer(NetDialerPtr d);
Option WithOption(option record);
Option WithOptions(std::vector<Option> options);

option applyOptions(const std::vector<Option>& options);

}  // namespace zelk::dialer
