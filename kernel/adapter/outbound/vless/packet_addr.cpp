/*
 * Puts each datagram's peer in front of its payload on sending and strips it on receipt, so the
 * wrapped connection carries both as plain bytes. ReadFrom is WaitReadFrom plus a copy into the
 * caller's memory, and errors from either layer end the call.
 */
#include "kernel/adapter/outbound/vless/packet_addr.h"

#include <cstring>

#include "kernel/transport/vmess/codec/packet_addr.h"

namespace zelk::outbound::vless {

netio::Task<Result<size_t>> PacketAddrConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  auto d = vmess::codec::EncodePacketAddr(to, p);
  if (!d) co_return Fail(d.error());
  auto w = co_await pc_->WriteTo(*d, to);
  if (!w) co_return Fail(w.error());
  // Reports the payload's size, not the longer encoded one: 5 bytes given are 5 bytes written.
  co_return p.size();
}

netio::Task<Result<PacketAddrConn::Datagram>> PacketAddrConn::WaitReadFrom() {
  auto d = co_await pc_->WaitReadFrom();
  if (!d) co_return Fail(d.error());
  auto head = vmess::codec::DecodePacketAddr(d->data.Bytes());
  if (!head) co_return Fail(head.error());
  if (auto a = d->data.Advance(head->second); !a) co_return Fail(a.error());
  Datagram out{std::move(d->data), std::move(head->first)};
  if (out.data.Len() == 0) out.data = buf::Buffer();
  co_return out;
}

netio::Task<Result<PacketAddrConn::ReadResult>> PacketAddrConn::ReadFrom(std::span<std::byte> p) {
  auto d = co_await WaitReadFrom();
  if (!d) co_return Fail(d.error());
  auto bytes = d->data.Bytes();
  if (bytes.size() > p.size()) co_return Fail(ErrShortBuffer());
  if (!bytes.empty()) std::memcpy(p.data(), bytes.data(), bytes.size());
  co_return ReadResult{bytes.size(), std::move(d->from)};
}

}  // namespace zelk::outbound::vless
