// The client end of UDP over TCP: a packet connection over a stream already opened to the
// marker host of its version. Every WriteTo sends one frame with one stream write; reads
// return one datagram each, from the address in its frame (the request's destination for a
// connect request). One reader and one writer may run at once; concurrent writers must be
// serialised by the caller.
#pragma once

#include <optional>
#include <vector>

#include "kernel/common/net/packet/packet.h"
#include "kernel/transport/uot/addr.h"
#include "kernel/transport/uot/frame_reader.h"

namespace zelk::uot {

class Conn final : public packet::EnhancePacketConn {
 public:
  // `request` is sent in front of the first datagram when set (the lazy form of version 2).
  Conn(netio::ConnPtr stream, bool isConnect, netio::Addr destination, std::optional<std::vector<std::byte>> request);

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;
  // Payloads above 65,535 bytes fail with "uot: datagram too large".
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;

  Result<void> Close() override { return stream_->Close(); }
  netio::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }

  // True while the version 2 request has not gone out.
  bool RequestPending() const { return request_.has_value(); }

  // The server end of a stream that came to the marker host of `version`: version 2 reads the
  // client's request first ("read UoT request: %w"); reads then report each datagram's
  // destination and writes name the reply's source (neither in the connect form).
  static netio::Task<Result<std::shared_ptr<Conn>>> Accept(netio::ConnPtr stream, int version);
  // The destination of the request (0.0.0.0:0 for version 1).
  const netio::Addr& Destination() const { return destination_; }

 private:
  netio::ConnPtr stream_;
  bool is_connect_;
  netio::Addr destination_;
  std::optional<std::vector<std::byte>> request_;
  FrameReader reader_;
  std::vector<std::byte> frame_;
};

// Version 1: no request; every frame carries its address.
std::shared_ptr<Conn> NewConn(netio::ConnPtr stream, Request request);
// Version 2: the request goes out with the first datagram.
Result<std::shared_ptr<Conn>> NewLazyConn(netio::ConnPtr stream, Request request);
// The client end an outbound hands out for a stream to the marker host of `version`: version 1
// or the lazy version 2 towards a destination that is not connected; on failure the stream
// is closed.
Result<std::shared_ptr<Conn>> NewClientConn(netio::ConnPtr stream, int version, netio::Addr destination);

}  // namespace zelk::uot
