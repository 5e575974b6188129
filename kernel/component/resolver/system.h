// The operating system's resolver: getaddrinfo for addresses and the system's configured
// name servers (res_nsend) for raw exchanges, both run on the kernel's blocking pool so that
// an I/O thread never waits for them. A lookup is bounded by its context: when the context
// ends first the caller gets its error at once and the blocking call finishes on its own.
#pragma once

#include "kernel/component/resolver/resolver.h"

namespace zelk::resolver {

// The process's built-in system resolver (always usable).
ResolverPtr SystemResolver();

// The ECHConfigList of the first HTTPS answer (type 65) for host that carries an "ech"
// parameter, asked through r's exchange; "no ECH config found in DNS records" when none does.
Task<Result<Bytes>> ResolveECHByExchange(Resolver& r, Context ctx, std::string host);

}  // namespace zelk::resolver
