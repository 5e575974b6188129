// An outbound seen through a weak reference: what an object that the outbound owns holds
// when it must dial through that outbound (its in-tunnel name servers) without keeping it alive.
#pragma once

#include <memory>

#include "kernel/api/adapters.h"

namespace zelk::outbound::tunneldns {

// Forwards every call while the outbound lives; afterwards dials fail with "proxy adapter is
// gone" and the rest answers with the values it had at construction.
api::ProxyAdapterPtr NewWeakAdapter(std::weak_ptr<api::ProxyAdapter> outbound);

}  // namespace zelk::outbound::tunneldns
