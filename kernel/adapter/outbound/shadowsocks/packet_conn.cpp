/*
 * Puts the SOCKS address in front of outgoing datagrams and takes it off incoming ones. Writes go
 * to the one server with the real destination inside. ReadFrom is built on WaitReadFrom, so both
 * ways of reading share the same filtering.
 */
#include "kernel/adapter/outbound/shadowsocks/packet_conn.h"

#include <cstring>

#include "kernel/transport/socks5/addr.h"

namespace zelk::outbound::shadowsocks {
namespace {

bool SameEndpoint(const netio::Addr& a, const netio::Addr& b) {
  if (a.port != b.port || !a.ip || !b.ip) return false;
  // A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d; without this it would not equal
  // the plain a.b.c.d.
  auto unmap = [](const netio::IPAddr& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
      return netio::IPAddr(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()));
    return ip;
  };
  return unmap(*a.ip) == unmap(*b.ip);
}

// The source address the server wrote in front of a datagram.
std::optional<netio::Addr> SourceOf(std::span<const std::byte> head) {
  auto text = socks5::String(head);
  if (auto a = netio::ParseAddrPort("udp", text)) return a;
  auto hp = netio::SplitHostPort(text);
  if (!hp) return std::nullopt;
  // Reached when the text is no IP and port, as with a host name; the name is kept unresolved.
  return netio::Addr::FromFqdn("udp", hp->first, uint16_t(std::strtoul(hp->second.c_str(), nullptr, 10)));
}

}  // namespace

netio::Task<Result<packet::EnhancePacketConn::Datagram>> PacketConn::WaitReadFrom() {
  for (;;) {
    auto d = co_await pc_->WaitReadFrom();
    if (!d) co_return Fail(std::move(d.error()));
    if (d->data.IsNull() || (server_.ip && !SameEndpoint(d->from, server_))) continue;
    auto n = socks5::SplitAddrLen(d->data.Bytes());
    // Bad datagrams are skipped by reading on, so one of them does not end the reader with an
    // error.
    if (!n || *n > d->data.Len()) continue;  // no address in front: not a relay reply
    auto from = SourceOf(d->data.Bytes().first(*n));
    if (!from) continue;
    // An IPv4 source takes 1 + 4 + 2 = 7 bytes, so a datagram of 107 bytes leaves a payload of
    // 100.
    if (!d->data.Advance(*n)) continue;
    co_return Datagram{std::move(d->data), std::move(*from)};
  }
}

netio::Task<Result<netio::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<std::byte> p) {
  auto d = co_await WaitReadFrom();
  if (!d) co_return Fail(std::move(d.error()));
  // A payload longer than the buffer is cut and its rest is lost.
  size_t n = std::min(p.size(), d->data.Len());
  if (n) std::memcpy(p.data(), d->data.Bytes().data(), n);
  co_return ReadResult{n, std::move(d->from)};
}

netio::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  auto head = socks5::ParseAddrToSocksAddr(to);
  if (!head || head->empty()) co_return Fail(Error("address is invalid"));
  // Address and payload must travel in one datagram, hence the joined buffer.
  std::vector<std::byte> dgram;
  dgram.reserve(head->size() + p.size());
  dgram.insert(dgram.end(), head->begin(), head->end());
  dgram.insert(dgram.end(), p.begin(), p.end());
  auto w = co_await pc_->WriteTo(dgram, server_);
  if (!w) co_return Fail(std::move(w.error()));
  // Counts the payload only, not the address in front.
  co_return p.size();
}

}  // namespace zelk::outbound::shadowsocks
