// The wrapper the outbound parser puts around every adapter, so that an adapter a reload
// dropped is closed exactly once: at an explicit Close, or else when the proxy that holds the
// wrapper and the last connection dialled through it have all let it go.
#pragma once

#include "kernel/adapter/outbound/adapter.h"

namespace zelk::outbound {

// Every live connection the wrapper hands out (one that offers RefAdder) holds the wrapper.
ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter);

}  // namespace zelk::outbound
