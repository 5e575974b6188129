// Bases for framing layers over one connection: everything that carries no data (close,
// addresses, deadlines, unwrapping) goes to the connection beneath, so a layer writes only
// its reads and writes.
#pragma once

#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/conn.h"

namespace zelk::net {

// Forwards to a connection held by shared pointer, one class for streams and one for packets. Read
// and Write stay pure in WrappedConn, so a derived layer must supply them. The pointer must not be
// null, since the forwarding calls use it unchecked.
class WrappedConn : public netio::Conn {
 public:
  explicit WrappedConn(netio::ConnPtr conn) : conn_(std::move(conn)) {}

  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return conn_->SupportsCloseWrite(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  // Lets Innermost and FindUpstream walk through the layer. ReaderReplaceable and
  // WriterReplaceable keep Conn's false, so a copy loop does not bypass the layer unless it
  // overrides them.
  netio::ConnPtr Upstream() const override { return conn_; }

 protected:
  netio::ConnPtr conn_;
};

class WrappedPacketConn : public packet::EnhancePacketConn {
 public:
  explicit WrappedPacketConn(packet::EnhancePacketConnPtr pc) : pc_(std::move(pc)) {}

  // Closing the layer closes the shared connection for its other holders too.
  Result<void> Close() override { return pc_->Close(); }
  netio::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  // Passed on as one call, so an inner override of SetDeadline takes effect instead of the two
  // separate setters.
  Result<void> SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  netio::PacketConnPtr Upstream() const override { return pc_; }

 protected:
  packet::EnhancePacketConnPtr pc_;
};

}  // namespace zelk::net
