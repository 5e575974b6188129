/*
 * Translates the records exchanged before multiplexed data between structs and bytes. The encoders
 * do no I/O and return a complete record for the caller to write; the readers await exact byte
 * counts, so whatever follows a record stays on the connection for the next reader. Each reader
 * takes the fixed leading bytes first, checks them, and uses them to decide how much more to read.
 * Multi-byte integers pass through PutBe on the way out and GetBe on the way in.
 */
#include "kernel/transport/mux/handshake.h"

#include <array>

#include <fmt/format.h>

namespace zelk::mux {
namespace {

constexpr uint8_t kHeaderVersion = 1;
constexpr uint8_t kFlagPadding = 1;
constexpr uint8_t kFlagBrutal = 2;
constexpr uint8_t kAtypIPv4 = 1, kAtypDomain = 3, kAtypIPv6 = 4;

// Appends the low `bytes` bytes of v, most significant first; higher bits are dropped. PutBe(out,
// 443, 2) appends 0x01, 0xBB.
void PutBe(std::vector<std::byte>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(std::byte(v >> (8 * i)));
}
// Shifts the bytes in from the left: 0x01, 0xBB gives 1 << 8 | 187 = 443. An empty span gives 0,
// and more than 8 bytes would push the first ones out.
uint64_t GetBe(std::span<const std::byte> in) {
  uint64_t v = 0;
  for (auto b : in) v = v << 8 | uint64_t(b);
  return v;
}

// `bytes` must be at most 8, the size of the local array. The connection is held by value so that
// it stays alive while the coroutine is suspended.
netio::Task<Result<uint64_t>> ReadBe(netio::ConnPtr conn, size_t bytes) {
  std::array<std::byte, 8> b{};
  auto r = co_await netio::ReadFull(*conn, std::span(b).first(bytes));
  if (!r) co_return std::unexpected(r.error());
  co_return GetBe(std::span(b).first(bytes));
}

}  // namespace

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  if (name == "h2mux" || name.empty()) return Protocol::kH2mux;
  return Fail(Error("unknown protocol: " + std::string(name)));
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kSmux:
      return "smux";
    case Protocol::kYamux:
      return "yamux";
    case Protocol::kH2mux:
      return "h2mux";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "h2mux";
}

// Three bytes, or 19 with brutal (3 + 8 + 8). h2mux with padding alone encodes as 01 02 01; with
// both flags the third byte is 03.
std::vector<std::byte> EncodeSessionHeader(const SessionHeader& h) {
  std::vector<std::byte> out{std::byte(kHeaderVersion), std::byte(h.protocol),
                             std::byte((h.padding ? kFlagPadding : 0) | (h.brutal ? kFlagBrutal : 0))};
  if (h.brutal) {
    PutBe(out, h.send_bps, 8);
    PutBe(out, h.receive_bps, 8);
  }
  return out;
}

netio::Task<Result<SessionHeader>> ReadSessionHeader(netio::ConnPtr conn) {
  std::array<std::byte, 3> b{};
  if (auto r = co_await netio::ReadFull(*conn, b); !r) co_return std::unexpected(r.error());
  if (uint8_t(b[0]) != kHeaderVersion) co_return Failf("mux: unsupported session version {}", uint8_t(b[0]));
  // Makes the later cast to Protocol yield a named value. It relies on kH2mux being the highest
  // enumerator, so a protocol added after it needs this bound moved.
  if (uint8_t(b[1]) > uint8_t(Protocol::kH2mux)) co_return Failf("mux: unknown protocol {}", uint8_t(b[1]));
  auto flags = uint8_t(b[2]);
  // A flag may add fields, as brutal does, so with an unknown bit the end of the header is unknown
  // too. Flags of 4 fail here with 0x4.
  if (flags & ~(kFlagPadding | kFlagBrutal)) co_return Failf("mux: unknown session flags {:#x}", flags);
  SessionHeader h{Protocol(b[1]), bool(flags & kFlagPadding), bool(flags & kFlagBrutal)};
  // Without the flag these 16 bytes are not sent, and reading them would swallow the start of the
  // session's frames. The rates then stay 0.
  if (h.brutal) {
    auto send = co_await ReadBe(conn, 8);
    if (!send) co_return std::unexpected(send.error());
    auto receive = co_await ReadBe(conn, 8);
    if (!receive) co_return std::unexpected(receive.error());
    h.send_bps = *send;
    h.receive_bps = *receive;
  }
  co_return h;
}

Result<std::vector<std::byte>> EncodeStreamRequest(const StreamRequest& r) {
  std::vector<std::byte> out{std::byte(r.udp ? 1 : 0)};
  const auto& a = r.destination;
  if (a.ip && a.ip->is_v4()) {
    out.push_back(std::byte(kAtypIPv4));
    for (auto x : a.ip->to_v4().to_bytes()) out.push_back(std::byte(x));
  } else if (a.ip) {
    out.push_back(std::byte(kAtypIPv6));
    for (auto x : a.ip->to_v6().to_bytes()) out.push_back(std::byte(x));
  } else if (!a.fqdn.empty() && a.fqdn.size() <= 255) {
    out.push_back(std::byte(kAtypDomain));
    out.push_back(std::byte(a.fqdn.size()));
    for (char c : a.fqdn) out.push_back(std::byte(c));
  } else {
    return Failf("mux: invalid destination {:?}", a.String());
  }
  PutBe(out, a.port, 2);
  return out;
}

netio::Task<Result<StreamRequest>> ReadStreamRequest(netio::ConnPtr conn) {
  std::array<std::byte, 2> head{};
  if (auto r = co_await netio::ReadFull(*conn, head); !r) co_return std::unexpected(r.error());
  if (uint8_t(head[0]) > 1) co_return Failf("mux: unknown stream network {}", uint8_t(head[0]));
  StreamRequest req;
  req.udp = uint8_t(head[0]) == 1;
  std::string network = req.udp ? "udp" : "tcp";
  // Large enough for the longest address: a name's length comes from one byte, so it is at most
  // 255.
  std::array<std::byte, 256> addr{};
  size_t len = 0;
  switch (uint8_t(head[1])) {
    case kAtypIPv4:
      len = 4;
      break;
    case kAtypIPv6:
      len = 16;
      break;
    case kAtypDomain: {
      auto n = co_await ReadBe(conn, 1);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return Failf("mux: empty destination name");
      len = *n;
      break;
    }
    default:
      co_return Failf("mux: unknown address type {}", uint8_t(head[1]));
  }
  if (auto r = co_await netio::ReadFull(*conn, std::span(addr).first(len)); !r) co_return std::unexpected(r.error());
  // The port follows the address on the wire, so the destination can only be built once both have
  // been read.
  auto port = co_await ReadBe(conn, 2);
  if (!port) co_return std::unexpected(port.error());
  if (uint8_t(head[1]) == kAtypIPv4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), addr.data(), 4);
    req.destination = netio::Addr::FromIP(network, boost::asio::ip::address_v4(b), uint16_t(*port));
  } else if (uint8_t(head[1]) == kAtypIPv6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), addr.data(), 16);
    req.destination = netio::Addr::FromIP(network, boost::asio::ip::address_v6(b), uint16_t(*port));
  } else {
    req.destination =
        netio::Addr::FromFqdn(network, std::string(reinterpret_cast<const char*>(addr.data()), len), uint16_t(*port));
  }
  co_return req;
}

// The text is cut to 65535 bytes so that its length fits the u16 field. An error "no" encodes as
// 01 00 02 6E 6F; an error with no text is still an error, 01 00 00, unlike the single 00 of
// success.
std::vector<std::byte> EncodeStreamStatus(const std::optional<std::string>& error) {
  if (!error) return {std::byte(0)};
  std::vector<std::byte> out{std::byte(1)};
  auto text = std::string_view(*error).substr(0, 0xffff);
  PutBe(out, text.size(), 2);
  for (char c : text) out.push_back(std::byte(c));
  return out;
}

netio::Task<Result<void>> ReadStreamStatus(netio::ConnPtr conn) {
  auto status = co_await ReadBe(conn, 1);
  if (!status) co_return std::unexpected(status.error());
  if (*status == 0) co_return Result<void>{};
  if (*status != 1) co_return Failf("mux: invalid stream status {}", *status);
  auto n = co_await ReadBe(conn, 2);
  if (!n) co_return std::unexpected(n.error());
  // The length came from two bytes, so this allocates at most 65535 characters.
  std::string text(*n, '\0');
  if (auto r = co_await netio::ReadFull(*conn, std::as_writable_bytes(std::span(text))); !r)
    co_return std::unexpected(r.error());
  co_return Fail(Error(std::move(text)));
}

}  // namespace zelk::mux
