// One UDP association of TUIC version 4 as a packet connection: every payload one Packet
// command, in one QUIC datagram or on a unidirectional stream of its own; a payload larger than
// the relay size is refused, never fragmented. The client reads what its receive tasks put in
// the association's inbox; the server's replies share the association's dissociation flag.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kernel/transport/tuic/types/inbox.h"
#include "kernel/transport/tuic/types/types.h"
#include "kernel/transport/tuic/v4/command.h"

namespace zelk::tuic::v4 {

using Inbox = types::BasicInbox<Packet>;

struct PacketConnOptions {
  uint32_t conn_id = 0;
  types::QuicLive live;
  std::shared_ptr<Inbox> input;  // client
  types::UdpRelayMode mode = types::UdpRelayMode::Datagram;
  size_t max_udp_relay_packet_size = 1252;
  std::function<void(const types::QuicLive&, const std::optional<Error>&)> defer_quic_conn;  // client
  std::function<void()> close_defer;                                                         // client
  std::shared_ptr<std::atomic<bool>> write_closed;                                           // server
};

class QuicStreamPacketConn final : public netio::PacketConn {
 public:
  explicit QuicStreamPacketConn(PacketConnOptions o);
  ~QuicStreamPacketConn() override;

  // In datagram mode a payload over the relay size fails with the datagram-too-large error
  // naming that size, and nothing is sent.
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<Packet>> ReadPacket();
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(TimePoint t) override {
    if (o_.input) o_.input->SetReadDeadline(t);
    return {};
  }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 private:
  PacketConnOptions o_;
  const netio::Addr local_;
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
};

}  // namespace zelk::tuic::v4
