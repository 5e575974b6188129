/*
 * Walks Upstream chains to avoid stacking deadline layers and to find pending handshakes.
 */
#include "kernel/common/net/conn.h"

#include "kernel/common/net/deadline/deadline.h"

namespace zelk::net {

netio::ConnPtr NewDeadlineConn(netio::ConnPtr conn) {
  if (!conn) return nullptr;
  for (auto c = conn; c;) {
    if (deadline::IsPipe(c) || deadline::IsConn(c)) return conn;
    // This layer's reader cannot be bypassed, so an emulation further down does not count.
    if (!c->ReaderReplaceable()) break;
    c = c->Upstream();
  }
  return deadline::NewConn(std::move(conn));
}

bool NeedHandshake(const netio::ConnPtr& conn) {
  for (auto c = conn; c; c = c->Upstream()) {
    if (c->NeedHandshake()) return true;
  }
  return false;
}

}  // namespace zelk::net
