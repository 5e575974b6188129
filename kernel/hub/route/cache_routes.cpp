/*
 * Maps the resolver's flush calls to HTTP answers: a failed fake-IP flush gives 400 with its
 * message, success 204.
 */
#include "kernel/hub/route/cache_routes.h"

#include "kernel/component/resolver/enhancer.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::route {

RouteResult flushFakeIPPool() {
  if (auto r = resolver::FlushFakeIP(); !r) return ErrorResult(400, r.error().Message());
  return NoContent();
}

RouteResult flushDnsCache() {
  resolver::ClearCache();
  return NoContent();
}

}  // namespace zelk::route
