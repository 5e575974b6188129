// The server side of KCP: reads one UDP socket (which it does not own) and hands packets to
// a session per remote address, creating a session, queued for Accept, when a packet of a
// new address opens a conversation. Its read loop runs on the executor it is started on.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/transport/kcp/session.h"

namespace zelk::kcp {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next new session; fails once the socket fails or the listener is closed.
  virtual netio::Task<Result<SessionPtr>> Accept() = 0;
  // Stops reading the socket (left open) and ends the sessions.
  virtual void Close() = 0;
  virtual Result<void> SetDSCP(int dscp) = 0;
  virtual Result<void> SetReadBuffer(int bytes) = 0;
  virtual Result<void> SetWriteBuffer(int bytes) = 0;
  virtual netio::Addr Addr() const = 0;
};

Result<std::shared_ptr<Listener>> ServeConn(boost::asio::any_io_executor executor, netio::PacketConnPtr socket,
                                            PacketFormat format);

}  // namespace zelk::kcp
