/*
 * Turns capsules, and the address and route lists inside them, into bytes and back.
 * EncodeAddresses and EncodeRoutes build a value that EncodeCapsule can frame; on the way in,
 * ParseCapsules splits a buffer or ReadCapsule pulls one frame from a connection, and the Decode
 * functions check the value. The lists carry no count, so a decoder reads entries until the value
 * is used up, and one bad entry fails the whole list. No state is kept between calls.
 */
#include "kernel/transport/masque/capsule.h"

#include <algorithm>

#include "kernel/transport/quic/wire/varint.h"

namespace zelk::masque {
namespace {

using quic::wire::Reader;
using quic::wire::Writer;

// Anything other than 4 counts as IPv6 here, so decoders must refuse other versions before they
// call ReadAddr.
size_t AddrLen(uint8_t version) { return version == 4 ? 4 : 16; }

void PutAddr(Writer& w, const netio::IPAddr& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    w.Append(b);
  } else {
    const auto b = a.to_v6().to_bytes();
    w.Append(b);
  }
}

bool ReadAddr(Reader& r, uint8_t version, netio::IPAddr& out) {
  quic::wire::ByteView b;
  // Exactly 4 or 16 bytes come back, which keeps the copies below inside their fixed arrays.
  if (!r.Fixed(AddrLen(version), b)) return false;
  if (version == 4) {
    std::array<uint8_t, 4> a{};
    std::copy(b.begin(), b.end(), a.begin());
    out = boost::asio::ip::address_v4(a);
  } else {
    std::array<uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    out = boost::asio::ip::address_v6(a);
  }
  return true;
}

// The bytes are in network order, so comparing two results of the same family as vectors orders
// the addresses numerically.
std::vector<uint8_t> BytesOf(const netio::IPAddr& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// Whether every bit of the address after the prefix is zero.
bool HostBitsZero(const netio::IPAddr& a, uint8_t prefix) {
  const auto b = BytesOf(a);
  for (size_t bit = prefix; bit < b.size() * 8; ++bit) {
    if (b[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

Result<std::vector<AssignedAddress>> DecodeAddresses(std::span<const uint8_t> v, bool request) {
  std::vector<AssignedAddress> out;
  Reader r(v);
  while (!r.Empty()) {
    AssignedAddress a;
    uint8_t version = 0;
    if (!r.Varint(a.requestID) || !r.U8(version)) return Fail(Error("malformed address capsule: short entry"));
    if (version != 4 && version != 6) return Failf("malformed address capsule: IP version {}", version);
    if (!ReadAddr(r, version, a.address) || !r.U8(a.prefixLength)) {
      return Fail(Error("malformed address capsule: short entry"));
    }
    // The limit is 32 or 128. HostBitsZero would not catch a longer prefix: its loop would not run
    // and it would return true.
    if (a.prefixLength > AddrLen(version) * 8) {
      return Failf("malformed address capsule: prefix length {} is too long", a.prefixLength);
    }
    if (!HostBitsZero(a.address, a.prefixLength)) return Fail(Error("malformed address capsule: host bits set"));
    if (request && a.requestID == 0) return Fail(Error("malformed address capsule: request ID 0"));
    out.push_back(a);
  }
  // An empty assignment is accepted and decodes to an empty list; only a request must name
  // something.
  if (request && out.empty()) return Fail(Error("malformed address capsule: no entry"));
  return out;
}

}  // namespace

Bytes EncodeCapsule(uint64_t type, std::span<const uint8_t> value) {
  Bytes out;
  Writer w(out);
  w.Varint(type);
  w.VarintBytes(value);
  return out;
}

Result<ParsedCapsules> ParseCapsules(std::span<const uint8_t> b, size_t maxLength) {
  ParsedCapsules out;
  Reader r(b);
  for (;;) {
    uint64_t type = 0, length = 0;
    if (!r.Varint(type) || !r.Varint(length)) break;
    // Checked before the value is looked for, so an oversized capsule fails as soon as its header
    // is in, instead of being left as one that needs more input.
    if (length > maxLength) return Failf("capsule length exceeds {} bytes", maxLength);
    quic::wire::ByteView value;
    if (!r.Fixed(length, value)) break;
    out.capsules.push_back({type, Bytes(value.begin(), value.end())});
    // Moves only past whole capsules. For the bytes 00 02 aa bb 00 05 cc the first capsule takes 4
    // bytes and the second lacks 4 of its 5 value bytes, so consumed stays 4 and the caller keeps
    // the last three bytes.
    out.consumed = r.Pos();
  }
  return out;
}

netio::Task<Result<Capsule>> ReadCapsule(netio::Conn& c, size_t maxLength) {
  // A varint's first byte gives its length; the QUIC reader decodes it.
  auto readVarint = [&c](bool first) -> netio::Task<Result<uint64_t>> {
    std::array<uint8_t, 8> b{};
    auto bytes = std::as_writable_bytes(std::span(b));
    // Only the first byte of the type may meet the end of the stream cleanly; that error is passed
    // on unchanged so that callers can tell a finished stream from a cut capsule.
    if (auto r = co_await netio::ReadFull(c, bytes.first(1)); !r) {
      if (!first && r.error().Is(ErrorKind::kEof)) co_return Fail(Error("malformed capsule: stream ended inside it"));
      co_return Fail(r.error());
    }
    // The top two bits select 1, 2, 4 or 8 bytes: 0x40 gives 2 and 0xc0 gives 8.
    const size_t n = size_t{1} << (b[0] >> 6);
    if (n > 1) {
      if (auto r = co_await netio::ReadFull(c, bytes.subspan(1, n - 1)); !r) {
        co_return Fail(Error("malformed capsule: stream ended inside it"));
      }
    }
    uint64_t v = 0;
    Reader(std::span(b).first(n)).Varint(v);
    co_return v;
  };
  auto type = co_await readVarint(true);
  if (!type) co_return Fail(type.error());
  auto length = co_await readVarint(false);
  if (!length) co_return Fail(length.error());
  // Must stay ahead of the buffer below, whose size is taken from the peer's length field.
  if (*length > maxLength) co_return Failf("capsule length exceeds {} bytes", maxLength);
  Capsule cap{*type, Bytes(*length)};
  if (*length > 0) {
    if (auto r = co_await netio::ReadFull(c, std::as_writable_bytes(std::span(cap.value))); !r) {
      co_return Fail(Error("malformed capsule: stream ended inside it"));
    }
  }
  co_return cap;
}

Bytes EncodeAddresses(const std::vector<AssignedAddress>& a) {
  Bytes out;
  Writer w(out);
  for (const auto& e : a) {
    w.Varint(e.requestID);
    w.U8(e.address.is_v4() ? 4 : 6);
    PutAddr(w, e.address);
    w.U8(e.prefixLength);
  }
  return out;
}

Result<std::vector<AssignedAddress>> DecodeAddressAssign(std::span<const uint8_t> v) {
  return DecodeAddresses(v, false);
}
Result<std::vector<AssignedAddress>> DecodeAddressRequest(std::span<const uint8_t> v) {
  return DecodeAddresses(v, true);
}

// The version byte comes from start alone, so start and end must be of one family. Ranges are
// written in the order given; sorting them as DecodeRouteAdvertisement demands is up to the
// caller.
Bytes EncodeRoutes(const std::vector<IPRange>& r) {
  Bytes out;
  Writer w(out);
  for (const auto& e : r) {
    w.U8(e.start.is_v4() ? 4 : 6);
    PutAddr(w, e.start);
    PutAddr(w, e.end);
    w.U8(e.protocol);
  }
  return out;
}

Result<std::vector<IPRange>> DecodeRouteAdvertisement(std::span<const uint8_t> v) {
  std::vector<IPRange> out;
  Reader r(v);
  while (!r.Empty()) {
    uint8_t version = 0;
    IPRange e;
    if (!r.U8(version)) return Fail(Error("malformed route advertisement: short range"));
    if (version != 4 && version != 6) return Failf("malformed route advertisement: IP version {}", version);
    if (!ReadAddr(r, version, e.start) || !ReadAddr(r, version, e.end) || !r.U8(e.protocol)) {
      return Fail(Error("malformed route advertisement: short range"));
    }
    if (BytesOf(e.end) < BytesOf(e.start)) return Fail(Error("malformed route advertisement: start above end"));
    if (!out.empty()) {
      const IPRange& prev = out.back();
      const int pv = prev.start.is_v4() ? 4 : 6;
      if (version < pv || (version == pv && e.protocol < prev.protocol) ||
          (version == pv && e.protocol == prev.protocol && !(BytesOf(prev.end) < BytesOf(e.start)))) {
        return Fail(Error("malformed route advertisement: ranges out of order"));
      }
      // A range for every protocol must not overlap one for a single protocol of the family.
      for (const IPRange& o : out) {
        const bool sameFamily = o.start.is_v4() == e.start.is_v4();
        if (sameFamily && (o.protocol == 0) != (e.protocol == 0) && !(BytesOf(o.end) < BytesOf(e.start)) &&
            !(BytesOf(e.end) < BytesOf(o.start))) {
          return Fail(Error("malformed route advertisement: ranges out of order"));
        }
      }
    }
    out.push_back(e);
  }
  return out;
}

// IPv4 stands first to satisfy the decoder's order. Encoded, the ranges take 10 and 34 bytes, so
// the capsule is 46 bytes with its one-byte type and length.
std::vector<IPRange> FullTunnelRoutes() {
  return {{boost::asio::ip::make_address("0.0.0.0"), boost::asio::ip::make_address("255.255.255.255"), 0},
          {boost::asio::ip::make_address("::"),
           boost::asio::ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 0}};
}

}  // namespace zelk::masque
