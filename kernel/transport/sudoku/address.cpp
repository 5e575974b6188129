/*
 * Converts between "host:port" text and the typed binary address, and carries UDP datagrams as
 * length-prefixed frames over a stream connection. Outgoing text is encoded and written behind a
 * four-byte header; incoming frames are read header first, then address, then payload. The stream
 * has no other frame markers, so a reader must consume each payload in full before it reads the
 * next header. UoTPacketConn builds on these functions, holding a lock for the length of each
 * frame it writes.
 */
#include "kernel/transport/sudoku/address.h"

#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/netio/addr.h"

namespace zelk::sudoku {
namespace {

std::string JoinDecoded(const std::string& host, uint16_t port) { return netio::JoinHostPort(host, port); }

std::string IPText(const boost::asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_string();
  }
  return ip.to_string();
}

}  // namespace

Result<std::vector<std::byte>> EncodeAddress(std::string_view hostPort) {
  auto hp = netio::SplitHostPort(hostPort);
  if (!hp) return Failf("address {}: missing port in address", hostPort);
  unsigned port = 0;
  const std::string& ps = hp->second;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The whole port text must be digits, so "80x" fails on the end pointer. 65536 still fits in
  // unsigned and is caught by the range check.
  if (ps.empty() || ec != std::errc() || end != ps.data() + ps.size() || port > 65535) {
    return Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", ps);
  }
  std::string host = hp->first;
  // The binary form has no room for an IPv6 zone, so "fe80::1%eth0" is encoded as fe80::1.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  std::vector<std::byte> out;
  boost::system::error_code bad;
  auto ip = boost::asio::ip::make_address(host, bad);
  if (!bad) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
      ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
      out.push_back(std::byte{0x01});
      for (auto b : ip.to_v4().to_bytes()) out.push_back(std::byte(b));
    } else {
      out.push_back(std::byte{0x04});
      for (auto b : ip.to_v6().to_bytes()) out.push_back(std::byte(b));
    }
  } else {
    // The length of a name travels in one byte, which sets the limit of 255.
    if (host.size() > 255) return Fail(Error("domain too long"));
    out.push_back(std::byte{0x03});
    out.push_back(std::byte(host.size()));
    for (char c : host) out.push_back(std::byte(c));
  }
  out.push_back(std::byte(port >> 8));
  out.push_back(std::byte(port));
  return out;
}

Result<std::pair<std::string, size_t>> DecodeAddressBytes(std::span<const std::byte> b) {
  auto need = [&](size_t n) -> Result<void> {
    // No bytes at all reports a plain EOF, while an address cut off partway reports an unexpected
    // one, so callers can tell a clean end from a truncated one.
    if (b.size() < n) return Fail(b.empty() ? ErrEOF() : ErrUnexpectedEOF());
    return {};
  };
  if (auto r = need(1); !r) return Fail(std::move(r.error()));
  const uint8_t type = uint8_t(b[0]);
  auto port = [&](size_t at) { return uint16_t((uint16_t(b[at]) << 8) | uint16_t(b[at + 1])); };
  if (type == 0x01) {
    if (auto r = need(7); !r) return Fail(std::move(r.error()));
    boost::asio::ip::address_v4::bytes_type a;
    for (int i = 0; i < 4; ++i) a[i] = uint8_t(b[1 + i]);
    return std::pair{JoinDecoded(boost::asio::ip::address_v4(a).to_string(), port(5)), size_t(7)};
  }
  if (type == 0x04) {
    if (auto r = need(19); !r) return Fail(std::move(r.error()));
    boost::asio::ip::address_v6::bytes_type a;
    for (int i = 0; i < 16; ++i) a[i] = uint8_t(b[1 + i]);
    return std::pair{JoinDecoded(IPText(boost::asio::ip::address_v6(a)), port(17)), size_t(19)};
  }
  if (type == 0x03) {
    if (auto r = need(2); !r) return Fail(std::move(r.error()));
    const size_t L = size_t(b[1]);
    // Two bytes of type and length, L of name and two of port: with L = 11 that is 15 bytes. The
    // length byte is checked before it is read, and the full size before the name is touched.
    if (auto r = need(2 + L + 2); !r) return Fail(std::move(r.error()));
    std::string name(reinterpret_cast<const char*>(b.data() + 2), L);
    return std::pair{JoinDecoded(name, port(2 + L)), 2 + L + 2};
  }
  return Failf("unknown address type: {}", type);
}

// Reads just as many bytes as the address takes, so whatever follows it stays on the connection
// for the next reader. The pieces are then joined and parsed by DecodeAddressBytes, which keeps
// the layout rules in one place.
netio::Task<Result<std::string>> DecodeAddress(netio::Conn* r) {
  std::byte head[2];
  if (auto x = co_await netio::ReadFull(*r, std::span(head, 1)); !x) co_return Fail(std::move(x.error()));
  size_t rest = 0;
  switch (uint8_t(head[0])) {
    case 0x01:
      // Four address bytes and two of port; the IPv6 case below is 16 + 2. A name needs its length
      // byte read first to know the rest.
      rest = 6;
      break;
    case 0x04:
      rest = 18;
      break;
    case 0x03:
      if (auto x = co_await netio::ReadFull(*r, std::span(head + 1, 1)); !x) co_return Fail(std::move(x.error()));
      rest = size_t(head[1]) + 2;
      break;
    default:
      co_return Failf("unknown address type: {}", uint8_t(head[0]));
  }
  std::vector<std::byte> all(head, head + (uint8_t(head[0]) == 0x03 ? 2 : 1));
  const size_t at = all.size();
  all.resize(at + rest);
  if (auto x = co_await netio::ReadFull(*r, std::span(all).subspan(at)); !x) co_return Fail(std::move(x.error()));
  auto d = DecodeAddressBytes(all);
  if (!d) co_return Fail(std::move(d.error()));
  co_return d->first;
}

// Checks both lengths before the first write, since each must fit a 16-bit field and a refused
// datagram must leave nothing on the stream. A 7-byte address with a 300-byte payload gets the
// header 00 07 01 2c. The frame goes out in up to three writes, so callers sharing a connection
// must keep their frames from interleaving.
netio::Task<Result<void>> WriteDatagram(netio::Conn* w, std::string address, std::span<const std::byte> payload) {
  auto a = EncodeAddress(address);
  if (!a) co_return Failf("encode address: {}", a.error());
  if (a->empty() || a->size() > 65535) co_return Failf("address too long: {}", a->size());
  if (payload.size() > 65535) co_return Failf("payload too large: {}", payload.size());
  std::byte h[4] = {std::byte(a->size() >> 8), std::byte(a->size()), std::byte(payload.size() >> 8),
                    std::byte(payload.size())};
  if (auto r = co_await w->Write(h); !r) co_return Fail(std::move(r.error()));
  if (auto r = co_await w->Write(*a); !r) co_return Fail(std::move(r.error()));
  if (!payload.empty()) {
    if (auto r = co_await w->Write(payload); !r) co_return Fail(std::move(r.error()));
  }
  co_return Result<void>{};
}

namespace {
struct FrameHead {
  std::string address;
  size_t payload = 0;
};
// Leaves the stream at the first payload byte. The caller must then read or discard exactly the
// returned payload count, or the next header is taken from the middle of the data.
netio::Task<Result<FrameHead>> readDatagramHeaderAndAddress(netio::Conn* r) {
  std::byte h[4];
  if (auto x = co_await netio::ReadFull(*r, h); !x) co_return Fail(std::move(x.error()));
  const size_t A = (size_t(h[0]) << 8) | size_t(h[1]);
  const size_t P = (size_t(h[2]) << 8) | size_t(h[3]);
  if (A == 0) co_return Failf("invalid address length: {}", A);
  std::vector<std::byte> a(A);
  if (auto x = co_await netio::ReadFull(*r, a); !x) co_return Fail(std::move(x.error()));
  auto d = DecodeAddressBytes(a);
  if (!d) co_return Failf("decode address: {}", d.error());
  co_return FrameHead{d->first, P};
}

netio::Task<Result<void>> Discard(netio::Conn* r, size_t n) {
  // Caps the scratch buffer at 4096 bytes whatever the payload size; 10000 bytes are dropped as
  // 4096, 4096 and 1808.
  std::vector<std::byte> sink(std::min<size_t>(n, 4096));
  while (n > 0) {
    const size_t k = std::min(n, sink.size());
    if (auto x = co_await netio::ReadFull(*r, std::span(sink).first(k)); !x) co_return Fail(std::move(x.error()));
    n -= k;
  }
  co_return Result<void>{};
}
}  // namespace

// Allocates the payload from the length in the header, so it can reach 65535 bytes. Unlike
// UoTPacketConn::ReadFrom, it returns the address as text and accepts names.
netio::Task<Result<Datagram>> ReadDatagram(netio::Conn* r) {
  auto h = co_await readDatagramHeaderAndAddress(r);
  if (!h) co_return Fail(std::move(h.error()));
  Datagram d{std::move(h->address), std::vector<std::byte>(h->payload)};
  if (!d.payload.empty()) {
    if (auto x = co_await netio::ReadFull(*r, d.payload); !x) co_return Fail(std::move(x.error()));
  }
  co_return d;
}

// Returns one datagram per call, looping past frames whose address does not give an IP. Two
// concurrent calls would split a frame between them, hence the rule of one reader at a time.
netio::Task<Result<netio::PacketConn::ReadResult>> UoTPacketConn::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    auto h = co_await readDatagramHeaderAndAddress(conn_.get());
    if (!h) co_return Fail(std::move(h.error()));
    auto addr = netio::ParseAddrPort("udp", h->address);
    if (addr && addr->ip && addr->ip->is_v6() && addr->ip->to_v6().is_v4_mapped()) {
      addr->ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr->ip->to_v6());
    }
    // The payload is drained before the error is returned, so the stream stays on a frame border
    // and the next call can go on. This check precedes the address check, so an oversized datagram
    // reports a short buffer even if its address is unusable.
    if (p.size() < h->payload) {
      if (auto x = co_await Discard(conn_.get(), h->payload); !x) co_return Fail(std::move(x.error()));
      co_return Fail(ErrShortBuffer());
    }
    if (!addr || !addr->ip) {
      if (auto x = co_await Discard(conn_.get(), h->payload); !x) co_return Fail(std::move(x.error()));
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address {}: {}", h->address, "not an IP address");
      continue;
    }
    if (h->payload > 0) {
      if (auto x = co_await netio::ReadFull(*conn_, p.first(h->payload)); !x) co_return Fail(std::move(x.error()));
    }
    co_return ReadResult{h->payload, *addr};
  }
}

netio::Task<Result<size_t>> UoTPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  if (!to.IsValid()) co_return Fail(Error("address is nil"));
  // Held until the header, address and payload are all written, because another writer's bytes
  // between them would break the framing for the peer.
  auto guard = co_await ScopedLock(write_mu_);
  if (auto r = co_await WriteDatagram(conn_.get(), to.String(), p); !r) co_return Fail(std::move(r.error()));
  co_return p.size();
}

}  // namespace zelk::sudoku
