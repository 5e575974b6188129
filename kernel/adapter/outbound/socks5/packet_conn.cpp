/*
 * Moves datagrams between a caller and the SOCKS5 relay, stripping or adding the UDP header on the
 * way. Reads unpack inside the caller's own buffer, and writes go to the one relay address fixed
 * at construction. KeepAssociation ties the socket's life to the control connection, so reads fail
 * once the server ends it.
 */
#include "kernel/adapter/outbound/socks5/packet_conn.h"

#include <array>
#include <cstring>

#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::outbound {

netio::Task<Result<netio::PacketConn::ReadResult>> socksPacketConn::ReadFrom(std::span<std::byte> p) {
  auto got = co_await pc_->ReadFrom(p);
  if (!got) co_return Fail(std::move(got.error()));
  auto packet = socks5::DecodeUDPPacket(p.first(got->n));
  if (!packet) co_return Fail(std::move(packet.error()));
  auto from = socks5::UDPAddr(packet->addr);
  if (!from) co_return Fail(Error("parse udp addr error"));
  const size_t n = packet->payload.size();
  // The payload lies in p behind its header, so the ranges may overlap and memcpy would not do. An
  // IPv4 header takes 10 bytes, which p must hold on top of the payload.
  std::memmove(p.data(), packet->payload.data(), n);
  co_return ReadResult{n, std::move(*from)};
}

netio::Task<Result<size_t>> socksPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  auto addr = socks5::ParseAddrToSocksAddr(to);
  auto packet = socks5::EncodeUDPPacket(addr ? std::span<const std::byte>(*addr) : std::span<const std::byte>(), p);
  if (!packet) co_return Fail(std::move(packet.error()));
  auto sent = co_await pc_->WriteTo(*packet, r_addr_);
  if (!sent) co_return Fail(std::move(sent.error()));
  co_return p.size();
}

Result<void> socksPacketConn::Close() {
  (void)tcp_conn_->Close();
  return pc_->Close();
}

netio::Task<void> KeepAssociation(netio::ConnPtr tcpConn, netio::PacketConnPtr pc) {
  std::array<std::byte, 512> sink;
  while (co_await tcpConn->Read(sink)) {
  }
  (void)tcpConn->Close();
  (void)pc->Close();
}

}  // namespace zelk::outbound
