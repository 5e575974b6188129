// The engine settings that client and server sessions take from the record.
#pragma once

#include "kernel/transport/kcp/session.h"
#include "kernel/transport/kcptun/config.h"

namespace zelk::kcptun {

// Stream mode, no write delay, the no-delay quadruple, windows, MTU, acknowledgement
// no-delay and rate limit.
void TuneSession(kcp::Session& s, const Config& c);

}  // namespace zelk::kcptun
