/*
 * Replaces the SIGPIPE disposition through sigaction without keeping the previous one.
 */
#include "kernel/common/netio/broken_pipe.h"

#include <csignal>

namespace zelk::netio {

void IgnoreBrokenPipeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace zelk::netio
