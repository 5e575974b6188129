// Closes a connection when the scope that uses it ends, on every way out.
#pragma once

#include <utility>

#include "kernel/common/netio/conn.h"

namespace zelk::netio {

class CloseGuard {
 public:
  explicit CloseGuard(ConnPtr conn) : conn_(std::move(conn)) {}
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;
  ~CloseGuard() {
    if (conn_) (void)conn_->Close();
  }

 private:
  ConnPtr conn_;
};

}  // namespace zelk::netio
