#include "kernel/common/netio/reset_close.h"

#include <sys/socket.h>

namespace zelk::netio {

void CloseWithReset(const ConnPtr& c) {
  if (auto handle = Innermost(c)->NativeHandle()) {
    linger reset{1, 0};
    ::setsockopt(handle.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  (void)c->Close();
}

}  // namespace zelk::netio
