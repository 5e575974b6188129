/*
 * Carries datagrams over a byte stream by putting a two-byte big-endian length before each one.
 * Both read methods take the length through ReadLength and then exactly that many bytes, which
 * keeps the stream aligned on the next length. No address travels with a datagram, so the reads
 * report the stored raddr_ and WriteTo ignores its address.
 */
#include <array>

#include "kernel/transport/vless/client.h"

namespace zelk::vless {

netio::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr&) {
  if (p.size() > kMaxDatagram) co_return Fail(Error("datagram longer than 65535 bytes"));
  // 1500 is 0x05DC and goes out as 0x05, 0xDC.
  std::array<std::byte, 2> len{std::byte(p.size() >> 8), std::byte(p.size() & 0xFF)};
  if (auto w = co_await conn_->Write(len); !w) co_return Fail(w.error());
  // An empty datagram is just its zero length.
  if (!p.empty()) {
    if (auto w = co_await conn_->Write(p); !w) co_return Fail(w.error());
  }
  co_return p.size();
}

netio::Task<Result<size_t>> PacketConn::ReadLength() {
  std::array<std::byte, 2> len;
  if (auto r = co_await netio::ReadFull(*conn_, len); !r) co_return Fail(r.error());
  co_return size_t(len[0]) << 8 | size_t(len[1]);
}

netio::Task<Result<netio::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<std::byte> p) {
  auto len = co_await ReadLength();
  if (!len) co_return Fail(len.error());
  if (*len > p.size()) {
    // Skip the datagram so the next read starts at the next length field.
    auto skip = buf::Buffer::New(*len);
    if (auto r = co_await netio::ReadFull(*conn_, skip.FreeBytes().first(*len)); !r) co_return Fail(r.error());
    co_return Fail(ErrShortBuffer());
  }
  if (*len > 0) {
    if (auto r = co_await netio::ReadFull(*conn_, p.first(*len)); !r) co_return Fail(r.error());
  }
  co_return ReadResult{*len, raddr_};
}

netio::Task<Result<packet::EnhancePacketConn::Datagram>> PacketConn::WaitReadFrom() {
  auto len = co_await ReadLength();
  if (!len) co_return Fail(len.error());
  if (*len == 0) co_return Datagram{buf::Buffer(), raddr_};
  auto b = buf::Buffer::New(*len);
  if (auto r = co_await netio::ReadFull(*conn_, b.FreeBytes().first(*len)); !r) co_return Fail(r.error());
  // ReadFull filled the free space; Extend makes those bytes part of the buffer's contents.
  if (auto e = b.Extend(*len); !e) co_return Fail(e.error());
  co_return Datagram{std::move(b), raddr_};
}

}  // namespace zelk::vless
