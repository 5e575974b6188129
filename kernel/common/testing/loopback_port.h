// Test support with plain blocking sockets: a TCP port free on loopback right now, and
// whether something accepts on a loopback port.
#pragma once

namespace zelk::testing {

int FreeLoopbackPort();
bool LoopbackAccepts(int port);

}  // namespace zelk::testing
