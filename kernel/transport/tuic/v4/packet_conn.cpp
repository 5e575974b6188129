#include "kernel/transport/tuic/v4/packet_conn.h"

#include <cstring>

#include "kernel/transport/tuic/types/on_strand.h"

namespace zelk::tuic::v4 {
namespace {

using types::QuicLive;

netio::Task<Result<void>> SendOn(QuicLive live, types::UdpRelayMode mode, std::vector<std::byte> bytes) {
  if (mode == types::UdpRelayMode::Datagram) co_return live.conn->SendDatagram(bytes);
  auto s = co_await live.conn->OpenStream(false);
  if (!s) co_return Fail(s.error());
  auto w = co_await (*s)->Write(bytes);
  (void)(*s)->CloseWrite();
  co_return w;
}

}  // namespace

QuicStreamPacketConn::QuicStreamPacketConn(PacketConnOptions o)
    : o_(std::move(o)), local_(o_.live.conn->LocalAddr()) {}

QuicStreamPacketConn::~QuicStreamPacketConn() {
  (void)Close();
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
    bytes.reserve(p.size() + PacketOverheadV4 + 256);
    r = WritePacket(bytes, o_.conn_id, *addr, p);
    if (r) r = co_await types::OnStrand(o_.live.strand, SendOn(o_.live, o_.mode, std::move(bytes)));
  }
  if (o_.defer_quic_conn) o_.defer_quic_conn(o_.live, r ? std::nullopt : std::optional(r.error()));
  if (!r) co_return Fail(r.error());
  co_return p.size();
}

netio::Task<Result<Packet>> QuicStreamPacketConn::ReadPacket() {
  if (!o_.input || closed_.load()) co_return Fail(ErrNetClosing());
  co_return co_await o_.input->Pop();
}

netio::Task<Result<netio::PacketConn::ReadResult>> QuicStreamPacketConn::ReadFrom(std::span<std::byte> p) {
  auto packet = co_await ReadPacket();
  if (!packet) co_return Fail(packet.error());
  const size_t n = std::min(p.size(), packet->DATA.size());
  if (n > 0) std::memcpy(p.data(), packet->DATA.data(), n);
  co_return ReadResult{n, packet->ADDR.UDPAddr()};
}

Result<void> QuicStreamPacketConn::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    if (o_.input) {
      o_.input->Close();
      o_.input.reset();
      std::vector<std::byte> bytes;
      Dissociate{o_.conn_id}.WriteTo(bytes);
      // Sent without waiting, as the close of a packet connection does not block its caller.
      auto live = o_.live;
      types::Detach(live.strand, [](QuicLive live, std::vector<std::byte> bytes, auto defer) -> netio::Task<void> {
        auto r = co_await SendOn(live, types::UdpRelayMode::Stream, std::move(bytes));
        if (defer) defer(live, r ? std::nullopt : std::optional(r.error()));
      }(live, std::move(bytes), o_.defer_quic_conn));
    }
    if (o_.close_defer) std::exchange(o_.close_defer, nullptr)();
  });
  return {};
}

}  // namespace zelk::tuic::v4
