/*
 * Converts between ShadowQUIC messages and bytes. Encoders build a complete byte vector, while
 * readers take exact byte counts from a connection and pass on the first failure, so a message may
 * arrive split at any point. Fixed-width integers are read through one template, and addresses
 * through the socks5 reader, which finds their end by itself. The later functions translate the
 * socks5 address form to and from metadata and network addresses, and turn configured QUIC version
 * names into numbers.
 */
#include "kernel/transport/shadowquic/protocol.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>

#include "kernel/common/utils/bytes.h"
#include "kernel/common/utils/text.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::shadowquic {
namespace {

using utils::AppendBE;
using utils::LoadBE;

// Waits for all N bytes before decoding, so a short stream yields the read error and no partial
// number. The result is 64 bits wide, which bounds N at 8; the callers use 1, 2 and 8 and narrow
// the value without loss.
template <size_t N>
netio::Task<Result<uint64_t>> ReadBE(netio::Conn& r) {
  std::array<std::byte, N> b{};
  if (auto got = co_await netio::ReadFull(r, b); !got) co_return Fail(got.error());
  co_return LoadBE(b);
}

}  // namespace

Error ErrInvalidAddress() { return Error("shadowquic: invalid address"); }
Error ErrPacketTooLarge() { return Error("shadowquic: packet too large"); }
Error ErrInvalidDatagram() { return Error("shadowquic: invalid datagram"); }
Error ErrBrutalVersion() { return Error("shadowquic: unsupported brutal negotiation version"); }
Error ErrInvalidBrutalNegotiation() { return Error("shadowquic: invalid brutal negotiation"); }

// Builds the message from the base error's text plus the offending input, and hands the base error
// to Wrap as the cause.
Error InvalidAddressText(std::string_view text) {
  return Error::Wrap(fmt::format("{}: {}", ErrInvalidAddress().Message(), text), ErrInvalidAddress());
}

Result<Bytes> EncodeRequest(uint8_t command, std::span<const std::byte> addr) {
  // Without an address the peer would get a bare command byte and wait for an address that never
  // comes.
  if (addr.empty()) return Fail(ErrInvalidAddress());
  Bytes out;
  out.reserve(1 + addr.size());
  out.push_back(std::byte(command));
  out.insert(out.end(), addr.begin(), addr.end());
  return out;
}

Result<Bytes> EncodeUDPControl(std::span<const std::byte> addr, uint16_t id) {
  if (addr.empty()) return Fail(ErrInvalidAddress());
  Bytes out(addr.begin(), addr.end());
  // The ID needs no separator or length, because the address form tells the reader where it ends:
  // an IPv4 address gives 7 + 2 = 9 bytes.
  AppendBE(out, id, 2);
  return out;
}

Result<Bytes> EncodePacketStreamPayload(std::span<const std::byte> payload) {
  // The limit is the largest value the two-byte length can hold; 65,536 would need a third byte.
  // An empty payload is accepted and becomes just 00 00.
  if (payload.size() > kMaxPacketPayload) return Fail(ErrPacketTooLarge());
  Bytes out;
  out.reserve(2 + payload.size());
  AppendBE(out, payload.size(), 2);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes EncodeUint16(uint16_t v) {
  Bytes out;
  AppendBE(out, v, 2);
  return out;
}

netio::Task<Result<socks5::Addr>> ReadAddr(netio::Conn& r) { co_return co_await socks5::ReadAddr0(r); }

netio::Task<Result<UDPControl>> ReadUDPControl(netio::Conn& r) {
  auto addr = co_await socks5::ReadAddr0(r);
  if (!addr) co_return Fail(addr.error());
  // The ID can only be read after the address, whose type decides how many bytes come before it. A
  // stream that ends between the two fails here, and the address already read is dropped.
  auto id = co_await ReadBE<2>(r);
  if (!id) co_return Fail(id.error());
  co_return UDPControl{std::move(*addr), uint16_t(*id)};
}

netio::Task<Result<uint16_t>> ReadUint16(netio::Conn& r) {
  auto v = co_await ReadBE<2>(r);
  if (!v) co_return Fail(v.error());
  co_return uint16_t(*v);
}

netio::Task<Result<uint8_t>> ReadByte(netio::Conn& r) {
  auto v = co_await ReadBE<1>(r);
  if (!v) co_return Fail(v.error());
  co_return uint8_t(*v);
}

netio::Task<Result<uint64_t>> ReadExtensionOpcode(netio::Conn& r) { co_return co_await ReadBE<8>(r); }

Bytes EncodeConnStatsResult(uint64_t lost, uint64_t sent, uint16_t mtu, double rtt_ms) {
  Bytes out;
  out.reserve(31);
  out.push_back(std::byte(0));
  // 26 counts what follows the length: three 8-byte fields and the 2-byte MTU. With the status
  // byte and the 4-byte length that makes the 31 reserved above, so a new field must change both
  // numbers.
  AppendBE(out, 26, 4);
  AppendBE(out, lost, 8);
  AppendBE(out, sent, 8);
  // The double travels as its IEEE 754 bit pattern, not as a rounded integer: 12.5 becomes 40 29
  // and six zero bytes.
  AppendBE(out, std::bit_cast<uint64_t>(rtt_ms), 8);
  AppendBE(out, mtu, 2);
  return out;
}

Bytes EncodeErrorResult(uint8_t reason, std::string_view message) {
  Bytes out{std::byte(1), std::byte(reason)};
  // For other reasons the message is silently dropped and the result is two bytes long. With 0xFF,
  // the message "no" gives 01 FF, the length 00 00 00 02 and the two characters.
  if (reason == 0xFF) {
    AppendBE(out, message.size(), 4);
    for (char c : message) out.push_back(std::byte(c));
  }
  return out;
}

ConnStats ConnectionStats(const quic::Connection& conn) {
  const quic::Stats s = conn.GetStats();
  const auto rtt = s.smoothed_rtt != 0 ? s.smoothed_rtt : s.latest_rtt;
  // The size is clamped before it is narrowed, since 65,536 cast straight to 16 bits would become
  // 0. The division turns an RTT of 12,500,000 into 12.5.
  return ConnStats{s.packets_lost, s.packets_sent, uint16_t(std::min<size_t>(s.max_datagram_size, 65535)),
                   double(rtt) / 1e6};
}

Bytes EncodeBrutalRequest(uint64_t rate) {
  Bytes out{std::byte(kCommandExtension)};
  AppendBE(out, kExtensionBrutal, 8);
  out.push_back(std::byte(kBrutalVersion));
  out.push_back(std::byte(0));
  AppendBE(out, 8, 2);
  AppendBE(out, rate, 8);
  return out;
}

// Has the same layout as the request from its version byte on, so ReadBrutalFrame can read either
// one.
Bytes EncodeBrutalResponse(uint64_t rate, uint8_t flags) {
  Bytes out{std::byte(kBrutalVersion), std::byte(flags)};
  AppendBE(out, 8, 2);
  AppendBE(out, rate, 8);
  return out;
}

netio::Task<Result<BrutalFrame>> ReadBrutalFrame(netio::Conn& r) {
  std::array<std::byte, 4> head{};
  if (auto got = co_await netio::ReadFull(r, head); !got) co_return Fail(got.error());
  if (uint8_t(head[0]) != kBrutalVersion) co_return Fail(ErrBrutalVersion());
  const size_t length = LoadBE(std::span(head).subspan(2));
  // The upper bound keeps the read below inside the 64-byte buffer, and the lower one guarantees
  // that all eight rate bytes are present.
  if (length < 8 || length > 64) co_return Fail(ErrInvalidBrutalNegotiation());
  std::array<std::byte, 64> payload{};
  // Reads the whole declared length although only eight bytes are used, which leaves the stream
  // exactly behind the frame.
  if (auto got = co_await netio::ReadFull(r, std::span(payload).first(length)); !got) co_return Fail(got.error());
  co_return BrutalFrame{LoadBE(std::span(payload).first(8)), uint8_t(head[1])};
}

Result<socks5::Addr> MetadataAddr(const api::Metadata& m) {
  const std::string text = m.RemoteAddress();
  auto addr = socks5::ParseAddr(text);
  if (!addr) return Fail(InvalidAddressText(text));
  return std::move(*addr);
}

socks5::Addr UnspecifiedAddr() {
  // Seven bytes are the type, four address bytes and two port bytes.
  socks5::Addr a(7, std::byte(0));
  a[0] = std::byte(socks5::AtypIPv4);
  return a;
}

Result<socks5::Addr> AddrFromNetAddr(const netio::Addr& addr) {
  if (!addr.IsValid()) return Fail(ErrInvalidAddress());
  // The direct conversion is tried first; an address it does not take goes through its text, and
  // the error quotes that same text.
  if (auto a = socks5::ParseAddrToSocksAddr(addr)) return std::move(*a);
  if (auto a = socks5::ParseAddr(addr.String())) return std::move(*a);
  return Fail(InvalidAddressText(addr.String()));
}

netio::Addr AddrToNetAddr(std::span<const std::byte> addr) {
  if (!addr.empty()) {
    const uint8_t type = uint8_t(addr[0]);
    // The sizes are 1 + 4 + 2 = 7 and, for IPv6, 1 + 16 + 2 = 19. A shorter span skips the copy,
    // which would read past its end, and falls through to the text path.
    if (type == socks5::AtypIPv4 && addr.size() >= 7) {
      boost::asio::ip::address_v4::bytes_type ip{};
      std::memcpy(ip.data(), addr.data() + 1, 4);
      return netio::Addr::FromIP("udp", boost::asio::ip::address_v4(ip), uint16_t(LoadBE(addr.subspan(5, 2))));
    }
    if (type == socks5::AtypIPv6 && addr.size() >= 19) {
      boost::asio::ip::address_v6::bytes_type ip{};
      std::memcpy(ip.data(), addr.data() + 1, 16);
      return netio::Addr::FromIP("udp", boost::asio::ip::address_v6(ip), uint16_t(LoadBE(addr.subspan(17, 2))));
    }
  }
  // A name keeps its text; the tunnel resolves it when it sends there.
  const std::string text = socks5::String(addr);
  // If the text does not split into host and port, the result carries only the network "udp", with
  // no name and no error.
  auto hp = netio::SplitHostPort(text);
  netio::Addr out;
  out.network = "udp";
  if (hp) {
    out.fqdn = hp->first;
    out.port = uint16_t(std::strtoul(hp->second.c_str(), nullptr, 10));
  }
  return out;
}

Result<uint32_t> ParseQUICVersion(std::string_view text) {
  std::string t(utils::TrimSpace(text));
  // The cast to uint8_t matters because tolower is undefined for negative char values. "  RFC_9369
  // " becomes "rfc-9369" here, while the error below still quotes the text as it was given.
  for (char& c : t) c = c == '_' ? '-' : char(std::tolower(uint8_t(c)));
  if (t == "1" || t == "v1" || t == "rfc9000" || t == "rfc-9000") return kQuicVersion1;
  if (t == "2" || t == "v2" || t == "rfc9369" || t == "rfc-9369") return kQuicVersion2;
  return Failf("unsupported QUIC version {} (supported: v1, v2)", utils::Quote(text));
}

Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& texts) {
  std::vector<uint32_t> out;
  for (const std::string& t : texts) {
    auto v = ParseQUICVersion(t);
    if (!v) return Fail(v.error());
    // Aliases are compared by number, so "v2" and "rfc9369" count as one version. An empty list
    // stays empty; no default is filled in.
    if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  return out;
}

}  // namespace zelk::shadowquic
