/*
 * Carries the UDP payloads of one association. WriteTo checks the size and the closed flags, then
 * Send picks datagrams or a stream and runs the connection work on the strand. Reads take packets
 * from the inbox and pass them through the defragger until one is whole. The destructor, and a
 * write that finds the peer's flag set, go through Close, whose work runs once.
 */
#include "kernel/transport/tuic/v5/packet_conn.h"

#include "kernel/common/utils/random.h"
#include "kernel/transport/tuic/types/association.h"
#include "kernel/transport/tuic/types/on_strand.h"
#include "kernel/transport/tuic/v5/fragment.h"

namespace zelk::tuic::v5 {
namespace {

using types::QuicLive;

Result<void> SendDatagram(quic::Connection& conn, std::span<const std::byte> d) { return conn.SendDatagram(d); }

// On the strand: the whole packet in one datagram, or fragments of `size`; when the path
// takes less than was tried, once more in fragments of what it takes.
netio::Task<Result<void>> SendDatagramsOn(QuicLive live, uint16_t assoc, uint16_t pkt_id, Address addr,
                                          std::span<const std::byte> p, size_t size) {
  auto& conn = *live.conn;
  std::vector<std::byte> buf;
  buf.reserve(std::min(p.size(), size) + 64);
  auto send = [&conn](std::span<const std::byte> d) { return SendDatagram(conn, d); };
  Result<void> r;
  if (p.size() > size) {
    r = WriteFragments(assoc, pkt_id, addr, p, size, buf, send);
  } else {
    // An unfragmented packet is written as fragment 0 of 1.
    if (auto w = WritePacket(buf, assoc, pkt_id, 1, 0, addr, p); !w) co_return w;
    r = send(buf);
  }
  if (!r && quic::IsDatagramTooLarge(r.error())) {
    const size_t largest = conn.MaxDatagramPayload();
    // The sizes are unsigned: without this check the subtraction below could wrap to a huge
    // fragment size, or give zero, which cannot be split by. The first error is returned instead.
    if (largest <= PacketOverheadV5) co_return r;
    r = WriteFragments(assoc, pkt_id, addr, p, largest - PacketOverheadV5, buf, send);
  }
  co_return r;
}

}  // namespace

QuicStreamPacketConn::QuicStreamPacketConn(PacketConnOptions o) : o_(std::move(o)), local_(o_.live.conn->LocalAddr()) {}

QuicStreamPacketConn::~QuicStreamPacketConn() {
  (void)Close();
  // The empty handler owns this object's reference to the connection, so the reference is dropped
  // on the strand and not in the destroying thread.
  boost::asio::post(o_.live.strand, [c = std::move(o_.live.conn)] {});
}

netio::Task<Result<void>> QuicStreamPacketConn::Send(std::span<const std::byte> p, const Address& addr) {
  // The id is random and not counted; all fragments of one payload share it, which is how the
  // receiver groups them.
  const uint16_t pkt_id = static_cast<uint16_t>(utils::FastRandom());
  if (o_.mode == types::UdpRelayMode::Datagram) {
    co_return co_await types::OnStrand(
        o_.live.strand, SendDatagramsOn(o_.live, o_.conn_id, pkt_id, addr, p, o_.max_udp_relay_packet_size));
  }
  std::vector<std::byte> bytes;
  bytes.reserve(p.size() + PacketOverheadV5 + 256);
  if (auto w = WritePacket(bytes, o_.conn_id, pkt_id, 1, 0, addr, p); !w) co_return w;
  co_return co_await types::OnStrand(o_.live.strand, types::SendOnStream(o_.live, std::move(bytes)));
}

netio::Task<Result<size_t>> QuicStreamPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  if (p.size() > 65535) co_return Fail(quic::ErrDatagramTooLarge(65535));
  if (closed_.load()) co_return Fail(ErrNetClosing());
  if (o_.write_closed && o_.write_closed->load()) {
    (void)Close();
    co_return Fail(ErrNetClosing());
  }
  auto addr = NewAddressNetAddr(to);
  Result<void> r = addr ? co_await Send(p, *addr) : Result<void>(Fail(addr.error()));
  // Called for failed writes too, including an address that could not be converted, but not for
  // the early returns above.
  if (o_.defer_quic_conn) o_.defer_quic_conn(o_.live, r ? std::nullopt : std::optional(r.error()));
  if (!r) co_return Fail(r.error());
  co_return p.size();
}

netio::Task<Result<Packet>> QuicStreamPacketConn::ReadPacket() {
  if (!o_.input || closed_.load()) co_return Fail(ErrNetClosing());
  for (;;) {
    auto p = co_await o_.input->Pop();
    if (!p) co_return Fail(p.error());
    // An incomplete or dropped fragment yields nothing, and the loop waits for the next packet.
    if (auto whole = defragger_.Feed(std::move(*p))) co_return std::move(*whole);
  }
}

netio::Task<Result<netio::PacketConn::ReadResult>> QuicStreamPacketConn::ReadFrom(std::span<std::byte> p) {
  co_return types::CopyPayload(co_await ReadPacket(), p);
}

Result<void> QuicStreamPacketConn::SetReadDeadline(TimePoint t) {
  // Without an inbox there is nothing to time out, so the call succeeds and does nothing.
  if (o_.input) o_.input->SetReadDeadline(t);
  return {};
}

Result<void> QuicStreamPacketConn::Close() {
  std::call_once(close_once_, [this] { types::CloseAssociation<Dissociate>(o_, closed_); });
  return close_result_;
}

}  // namespace zelk::tuic::v5
