/*
 * Carries the UDP payloads of one association over a shared QUIC connection. A write is checked
 * against the closed flags and the relay size, encoded as one Packet command, then sent on the
 * connection's strand by datagram or stream, and its outcome is reported through defer_quic_conn.
 * Reads take whole packets from the inbox, which the server side does not have.
 */
#include "kernel/transport/tuic/v4/packet_conn.h"

#include "kernel/transport/tuic/types/association.h"
#include "kernel/transport/tuic/types/on_strand.h"

namespace zelk::tuic::v4 {
namespace {

using types::QuicLive;

netio::Task<Result<void>> SendOn(QuicLive live, types::UdpRelayMode mode, std::vector<std::byte> bytes) {
  if (mode == types::UdpRelayMode::Datagram) co_return live.conn->SendDatagram(bytes);
  co_return co_await types::SendOnStream(std::move(live), std::move(bytes));
}

}  // namespace

// local_ reads the connection from o_, because the parameter has already been moved from; this
// relies on o_ being declared before local_.
QuicStreamPacketConn::QuicStreamPacketConn(PacketConnOptions o) : o_(std::move(o)), local_(o_.live.conn->LocalAddr()) {}

QuicStreamPacketConn::~QuicStreamPacketConn() {
  (void)Close();
  // Close has to come first, as this moves the connection out of o_ so that the reference is
  // dropped on the strand.
  boost::asio::post(o_.live.strand, [c = std::move(o_.live.conn)] {});
}

netio::Task<Result<size_t>> QuicStreamPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  if (closed_.load()) co_return Fail(ErrNetClosing());
  if (o_.write_closed && o_.write_closed->load()) {
    (void)Close();
    co_return Fail(ErrNetClosing());
  }
  if (o_.mode == types::UdpRelayMode::Datagram && p.size() > o_.max_udp_relay_packet_size) {
    co_return Fail(quic::ErrDatagramTooLarge(o_.max_udp_relay_packet_size));
  }
  Result<void> r;
  if (auto addr = v5::NewAddressNetAddr(to); !addr) {
    r = Fail(addr.error());
  } else {
    std::vector<std::byte> bytes;
    // The overhead covers an IPv6 address; the extra 256 leave room for a domain's length byte and
    // up to 255 characters.
    bytes.reserve(p.size() + PacketOverheadV4 + 256);
    r = WritePacket(bytes, o_.conn_id, *addr, p);
    if (r) r = co_await types::OnStrand(o_.live.strand, SendOn(o_.live, o_.mode, std::move(bytes)));
  }
  // Runs after success as well, with nullopt in place of an error.
  if (o_.defer_quic_conn) o_.defer_quic_conn(o_.live, r ? std::nullopt : std::optional(r.error()));
  if (!r) co_return Fail(r.error());
  co_return p.size();
}

netio::Task<Result<Packet>> QuicStreamPacketConn::ReadPacket() {
  if (!o_.input || closed_.load()) co_return Fail(ErrNetClosing());
  co_return co_await o_.input->Pop();
}

netio::Task<Result<netio::PacketConn::ReadResult>> QuicStreamPacketConn::ReadFrom(std::span<std::byte> p) {
  co_return types::CopyPayload(co_await ReadPacket(), p);
}

Result<void> QuicStreamPacketConn::Close() {
  std::call_once(close_once_, [this] { types::CloseAssociation<Dissociate>(o_, closed_); });
  return {};
}

}  // namespace zelk::tuic::v4
