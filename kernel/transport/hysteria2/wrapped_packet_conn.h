// The packet connections of this package that change datagrams on their way (obfuscation,
// port hopping) over a connection they own: closing, the local address and deadlines are the
// wrapped connection's. The wrapped socket's descriptor is not offered, so that QUIC reads and
// writes go through the wrapper and never straight to the socket.
#pragma once

#include "kernel/common/netio/conn.h"

namespace zelk::hysteria2 {

class WrappedPacketConn : public netio::PacketConn {
 public:
  explicit WrappedPacketConn(netio::PacketConnPtr inner) : inner_(std::move(inner)) {}

  Result<void> Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 protected:
  const netio::PacketConnPtr inner_;
};

}  // namespace zelk::hysteria2
