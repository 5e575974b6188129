// The document's `tun` section as the TUN listener's option record.
#pragma once

#include "kernel/config/tun.h"
#include "kernel/listener/config/tun.h"

namespace zelk::core {

listener::config::Tun ToListenerTun(const config::Tun& tun);

}  // namespace zelk::core
