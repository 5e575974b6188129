// Test support: the far end of a peer test, sending back what it reads until the stream ends.
#pragma once

#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::testing {

inline netio::Task<void> Echo(netio::ConnPtr c) {
  std::vector<std::byte> buf(32768);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || !co_await c->Write(std::span(buf).first(*n))) break;
  }
  (void)c->Close();
}

}  // namespace zelk::testing
