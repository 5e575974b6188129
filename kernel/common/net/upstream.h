// Finding a connection of a given kind inside a chain of wrappers (which user a TLS-style
// server connection authenticated, under the framing layers stacked on it).
#pragma once

#include <functional>
#include <memory>

#include "kernel/common/netio/conn.h"

namespace zelk::net {

// Offered by wrappers that expose the connection under them without being an unwrappable
// layer (a TLS connection over its transport).
class NetConnExposer {
 public:
  virtual ~NetConnExposer() = default;
  virtual netio::ConnPtr NetConn() const = 0;
};

// Walks from conn through Upstream() links (or NetConn() where there is no Upstream) and
// returns the first connection of kind T that the filter accepts (any, without a filter);
// nullptr when the chain ends first.
template <class T>
std::shared_ptr<T> FindUpstream(netio::ConnPtr conn, const std::function<bool(const T&)>& filter = {}) {
  constexpr int kMaxDepth = 256;  // wrapper chains are short; a cycle must not hang us
  for (int depth = 0; conn && depth < kMaxDepth; ++depth) {
    if (auto t = std::dynamic_pointer_cast<T>(conn); t && (!filter || filter(*t))) return t;
    if (auto up = conn->Upstream()) {
      conn = std::move(up);
    } else if (auto* exposer = dynamic_cast<const NetConnExposer*>(conn.get())) {
      conn = exposer->NetConn();
    } else {
      break;
    }
  }
  return nullptr;
}

}  // namespace zelk::net
