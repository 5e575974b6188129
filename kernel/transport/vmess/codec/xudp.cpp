/*
 * Carries UDP datagrams over one stream as XUDP frames. Each frame is a 2-byte metadata length,
 * the metadata and, if flagged, a 2-byte data length with the data; numbers are big-endian.
 * WriteTo builds a frame with EncodeXUDPFrame, the first one opening the session and later ones
 * continuing it. WaitReadFrom reads frame by frame, decodes the metadata with DecodeXUDPMeta and
 * skips frames without a datagram; ReadFrom copies its result into the caller's buffer.
 */
#include "kernel/transport/vmess/codec/xudp.h"

#include <cstring>

#include "kernel/transport/vmess/codec/header.h"

namespace zelk::vmess::codec {
namespace {

// High byte first: 443 is stored as 0x01 0xBB. The caller must have sized `b` to hold both bytes.
void PutU16At(std::vector<std::byte>& b, size_t at, uint16_t v) {
  b[at] = std::byte(v >> 8);
  b[at + 1] = std::byte(v);
}
uint16_t GetU16At(std::span<const std::byte> b, size_t at) {
  return uint16_t(uint16_t(b[at]) << 8 | uint16_t(b[at + 1]));
}

Error XudpError(std::string_view what) { return Error("xudp: " + std::string(what)); }

}  // namespace

Result<std::vector<std::byte>> EncodeXUDPFrame(const netio::Addr& dst, bool first, std::span<const std::byte> global_id,
                                               std::span<const std::byte> payload, uint16_t session) {
  // The data length field has 16 bits and the domain length only one byte, so larger values are
  // refused before they could be cut short.
  if (payload.size() > 65535) return Fail(XudpError("datagram too large"));
  if (!dst.ip && dst.fqdn.size() > 255) return Fail(XudpError("domain name too long"));
  // An IPv4 address takes 4 bytes and \"example.org\" 12, one for its length and 11 for the name.
  // With the 8 fixed bytes, a later IPv4 frame has 12 bytes of metadata; a first frame with an
  // 8-byte id has 20.
  size_t addr = dst.ip ? (dst.ip->is_v4() ? 4 : 16) : 1 + dst.fqdn.size();
  size_t meta = 2 + 1 + 1 + 1 + 2 + 1 + addr + (first ? global_id.size() : 0);
  std::vector<std::byte> b(2 + meta + 2 + payload.size());
  PutU16At(b, 0, uint16_t(meta));
  size_t at = 2;
  PutU16At(b, at, session);
  at += 2;
  b[at++] = std::byte(first ? kMuxStatusNew : kMuxStatusKeep);
  b[at++] = std::byte(kMuxOptionData);
  b[at++] = std::byte(kMuxNetworkUDP);
  PutU16At(b, at, dst.port);
  at += 2;
  if (dst.ip && dst.ip->is_v4()) {
    b[at++] = std::byte(AtypIPv4);
    auto a = dst.ip->to_v4().to_bytes();
    std::memcpy(b.data() + at, a.data(), 4);
  } else if (dst.ip) {
    b[at++] = std::byte(AtypIPv6);
    auto a = dst.ip->to_v6().to_bytes();
    std::memcpy(b.data() + at, a.data(), 16);
  } else {
    b[at++] = std::byte(AtypDomain);
    b[at] = std::byte(dst.fqdn.size());
    std::memcpy(b.data() + at + 1, dst.fqdn.data(), dst.fqdn.size());
  }
  at += addr;
  // Only the opening frame holds the global id, and `meta` counted it under the same condition;
  // the two must agree or the data length lands in the wrong place.
  if (first) {
    std::memcpy(b.data() + at, global_id.data(), global_id.size());
    at += global_id.size();
  }
  PutU16At(b, at, uint16_t(payload.size()));
  if (!payload.empty()) std::memcpy(b.data() + at + 2, payload.data(), payload.size());
  return b;
}

Result<XUDPMeta> DecodeXUDPMeta(std::span<const std::byte> meta) {
  // Session, status and option take the first four bytes. The session is not compared with
  // anything.
  if (meta.size() < 4) return Fail(XudpError("short frame metadata"));
  XUDPMeta m;
  m.status = uint8_t(meta[2]);
  m.has_data = (uint8_t(meta[3]) & kMuxOptionData) != 0;
  if (m.status < kMuxStatusNew || m.status > kMuxStatusKeepAlive) return Fail(XudpError("unknown frame status"));
  // End and keep-alive frames are done here, and so is a bare 4-byte frame; m.addr then stays
  // unset and the caller falls back to its own destination.
  if (meta.size() == 4 || (m.status != kMuxStatusNew && m.status != kMuxStatusKeep)) return m;
  if (meta.size() < 8) return Fail(XudpError("short frame address"));
  std::string net = uint8_t(meta[4]) == kMuxNetworkUDP ? "udp" : "tcp";
  uint16_t port = GetU16At(meta, 5);
  auto a = meta.subspan(8);
  switch (uint8_t(meta[7])) {
    case AtypIPv4: {
      if (a.size() < 4) return Fail(XudpError("short frame address"));
      boost::asio::ip::address_v4::bytes_type v4;
      std::memcpy(v4.data(), a.data(), 4);
      m.addr = netio::Addr::FromIP(net, boost::asio::ip::address_v4(v4), port);
      break;
    }
    case AtypIPv6: {
      if (a.size() < 16) return Fail(XudpError("short frame address"));
      boost::asio::ip::address_v6::bytes_type v6;
      std::memcpy(v6.data(), a.data(), 16);
      m.addr = netio::Addr::FromIP(net, boost::asio::ip::address_v6(v6), port);
      break;
    }
    case AtypDomain: {
      // The length byte counts too: a name of 11 needs 12 bytes. Testing for empty first keeps
      // a[0] within the span.
      if (a.empty() || a.size() < 1 + size_t(a[0])) return Fail(XudpError("short frame address"));
      m.addr = netio::Addr::FromFqdn(net, std::string(reinterpret_cast<const char*>(a.data() + 1), size_t(a[0])), port);
      break;
    }
    default:
      return Fail(XudpError("unknown address type"));
  }
  return m;
}

netio::Task<Result<size_t>> XUDPPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  // The exchange gives `first` to one call alone, even when several writers start together.
  bool first = !started_.exchange(true, std::memory_order_acq_rel);
  auto frame = EncodeXUDPFrame(to.IsValid() ? to : dst_, first, global_id_, p);
  if (!frame) co_return Fail(frame.error());
  if (auto w = co_await stream_->Write(*frame); !w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<packet::EnhancePacketConn::Datagram>> XUDPPacketConn::WaitReadFrom() {
  for (;;) {
    std::array<std::byte, 2> len;
    if (auto r = co_await netio::ReadFull(*stream_, len); !r) co_return Fail(r.error());
    size_t meta_len = GetU16At(len, 0);
    // The lower bound is what the decoder needs, the upper one the size of meta_buf.
    if (meta_len < 4 || meta_len > 512) co_return Fail(XudpError("invalid frame metadata length"));
    std::array<std::byte, 512> meta_buf;
    auto meta = std::span(meta_buf).first(meta_len);
    if (auto r = co_await netio::ReadFull(*stream_, meta); !r) co_return Fail(r.error());
    auto m = DecodeXUDPMeta(meta);
    if (!m) co_return Fail(m.error());
    buf::Buffer data;
    // Data is read before the status is acted on, so a keep-alive frame that carries some still
    // leaves the stream at the start of the next frame.
    if (m->has_data) {
      if (auto r = co_await netio::ReadFull(*stream_, len); !r) co_return Fail(r.error());
      size_t n = GetU16At(len, 0);
      // A length of zero leaves the buffer unallocated, yet the empty datagram is still delivered;
      // ReadFrom tests IsNull for this.
      if (n > 0) {
        data = buf::Buffer::New(n);
        if (auto r = co_await netio::ReadFull(*stream_, data.FreeBytes().first(n)); !r) co_return Fail(r.error());
        if (auto e = data.Extend(n); !e) co_return Fail(e.error());
      }
    }
    if (m->status == kMuxStatusEnd) co_return Fail(ErrEOF());
    if (m->status == kMuxStatusKeepAlive || !m->has_data) continue;
    // A frame without an address counts as coming from the session's destination. The network is
    // then forced to udp, whatever the frame said.
    netio::Addr from = m->addr ? *m->addr : dst_;
    from.network = "udp";
    co_return Datagram{std::move(data), std::move(from)};
  }
}

netio::Task<Result<netio::PacketConn::ReadResult>> XUDPPacketConn::ReadFrom(std::span<std::byte> p) {
  auto d = co_await WaitReadFrom();
  if (!d) co_return Fail(d.error());
  size_t n = d->data.IsNull() ? 0 : d->data.Len();
  // The datagram has already been taken off the stream, so it is lost when `p` is too small.
  if (n > p.size()) co_return Fail(ErrShortBuffer());
  if (n) std::memcpy(p.data(), d->data.Bytes().data(), n);
  co_return ReadResult{n, std::move(d->from)};
}

}  // namespace zelk::vmess::codec
