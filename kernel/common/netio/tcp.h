// Plain TCP listening and dialling on the current executor, for tests, benchmarks and the
// few kernel parts that need a raw socket (the full outbound dialer sits in the network base).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"

namespace zelk::netio {

// Connects to an IP address and port; the connection's executor is the awaiting task's.
Task<Result<ConnPtr>> DialTCP(const Addr& to);

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  struct Accepted {
    ConnPtr conn;
    boost::asio::any_io_executor executor;  // the new connection's own strand
  };
  // Waits for the next connection; it lives on a fresh strand, on which its task must run.
  virtual Task<Result<Accepted>> Accept() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Result<void> Close() = 0;
};

// Listens on an IP address and port (port 0 picks a free one) with SO_REUSEADDR.
Result<std::shared_ptr<TcpListener>> ListenTCP(const boost::asio::any_io_executor& ex, const Addr& at);

// Takes over a bound, listening TCP socket (for listeners whose socket options are set before
// bind: routing mark, transparent proxying, Fast Open, multipath TCP). The descriptor is
// closed on failure. With `acceptHere`, accepted connections stay on the thread of `ex`
// itself (SerialExecutorHere) rather than getting strands on the I/O threads in turn.
Result<std::shared_ptr<TcpListener>> AdoptTCPListener(const boost::asio::any_io_executor& ex, int fd, bool v6,
                                                      bool acceptHere = false);

}  // namespace zelk::netio
