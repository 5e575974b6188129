// The handler chain that answers a DNS query from outside the kernel: the hosts table, the
// fake-IP pools, the recorder of address-to-host mappings, and last the resolver. A stage that
// answers ends the walk; the others pass the query on. Every stage is safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/context/dns.h"
#include "kernel/dns/enhancer/enhancer.h"
#include "kernel/dns/message/message.h"

namespace zelk::dns::server {

template <class T>
using Task = boost::asio::awaitable<T>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<Result<message::Msg>> ServeDNS(context::DNSContextPtr ctx, message::Msg query) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;
using Middleware = std::function<HandlerPtr(HandlerPtr next)>;

// Wraps `last` with the middlewares from the last to the first, so a query meets them in
// list order.
HandlerPtr compose(const std::vector<Middleware>& middlewares, HandlerPtr last);

// The records a hosts entry answers with get this TTL.
inline constexpr uint32_t kHostsTTL = 10;

Middleware withHosts(MappingPtr mapping);
Middleware withFakeIP(fakeip::SkipperPtr skipper, fakeip::PoolPtr pool4, fakeip::PoolPtr pool6, int ttl);
Middleware withMapping(MappingPtr mapping);
HandlerPtr withResolver(resolver::ResolverPtr r, bool ipv6);

// The chain for an enhancer's mode: hosts (when it uses hosts), fake-IP (fake-ip mode),
// mapping (any mode but normal), resolver.
HandlerPtr newHandler(resolver::ResolverPtr r, const ResolverEnhancer& enhancer);

}  // namespace zelk::dns::server
