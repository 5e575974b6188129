// The "/cache" routes: flushing the fake-IP pool and the resolver's caches.
#pragma once

#include "kernel/hub/route/route_result.h"

namespace zelk::route {

// POST /cache/fakeip/flush: nothing to do (204) without a fake-IP enhancer.
RouteResult flushFakeIPPool();
// POST /cache/dns/flush
RouteResult flushDnsCache();

}  // namespace zelk::route
