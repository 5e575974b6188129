// One UDP association of TUIC version 5 as a packet connection: every payload goes to the peer
// as one Packet command, in QUIC datagrams (cut into fragments when it is larger than the
// relay size, or than what the path takes) or on a unidirectional stream of its own. On the
// client it also reads: the client's receive tasks put the association's packets into its
// inbox, and fragments are joined here. On the server one such connection answers each packet
// that was handed over, and all of an association's share the flag its Dissociate sets.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kernel/transport/tuic/types/inbox.h"
#include "kernel/transport/tuic/types/types.h"
#include "kernel/transport/tuic/v5/defragger.h"

namespace zelk::tuic::v5 {

using Inbox = types::BasicInbox<Packet>;

struct PacketConnOptions {
  uint16_t conn_id = 0;
  types::QuicLive live;
  std::shared_ptr<Inbox> input;  // client: where the association's packets arrive
  types::UdpRelayMode mode = types::UdpRelayMode::Datagram;
  size_t max_udp_relay_packet_size = MaxRelayPayloadV5;
  // Client: sees the connection and the error of every write and of the close.
  std::function<void(const types::QuicLive&, const std::optional<Error>&)> defer_quic_conn;
  // Client: the association's clean-up, after the close.
  std::function<void()> close_defer;
  // Server: set when the client dissociated the association.
  std::shared_ptr<std::atomic<bool>> write_closed;
};

class QuicStreamPacketConn final : public netio::PacketConn {
 public:
  explicit QuicStreamPacketConn(PacketConnOptions o);
  ~QuicStreamPacketConn() override;

  // Over 65,535 bytes: the datagram-too-large error naming 65535. After Close, or once the
  // peer dissociated: "use of closed network connection".
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  // Reads the next whole packet (joining fragments); what does not fit p is lost.
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  // The next whole packet's payload and source, without copying it.
  netio::Task<Result<Packet>> ReadPacket();
  // Closes the inbox and (client) sends Dissociate once; the same result on every call.
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 private:
  netio::Task<Result<void>> Send(std::span<const std::byte> p, const Address& addr);

  PacketConnOptions o_;
  const netio::Addr local_;
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  Result<void> close_result_;
  DeFragger defragger_;
};

}  // namespace zelk::tuic::v5
