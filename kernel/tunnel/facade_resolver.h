// The tunnel's view of one of the resolver's resolvers: its addresses for a host, through the
// resolver's own lookup rules (hosts, address families, the IPv6 switch).
#pragma once

#include "kernel/component/resolver/resolver.h"
#include "kernel/tunnel/services.h"

namespace zelk::tunnel {

ResolverPtr NewFacadeResolver(resolver::ResolverPtr r);

}  // namespace zelk::tunnel
