// The connection's one timer (internal): it sits behind a pointer so that core.h stays free
// of the timer's heavy header.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "kernel/transport/quic/core.h"

namespace zelk::quic {

struct ConnectionCore::Timer {
  explicit Timer(const boost::asio::any_io_executor& ex) : t(ex) {}
  boost::asio::steady_timer t;
};

}  // namespace zelk::quic
