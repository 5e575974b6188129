// The base of the packet connections carried over one stream: closing, the local address and
// the deadlines are the stream's.
#pragma once

#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/conn.h"

namespace zelk::vmess::codec {

class StreamPacketConn : public packet::EnhancePacketConn {
 public:
  explicit StreamPacketConn(netio::ConnPtr stream) : stream_(std::move(stream)) {}
  Result<void> Close() override { return stream_->Close(); }
  netio::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  const netio::ConnPtr& Stream() const { return stream_; }

 protected:
  netio::ConnPtr stream_;
};

}  // namespace zelk::vmess::codec
