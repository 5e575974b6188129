/*
 * Turns a decoded option into a proxy adapter and runs its TCP and UDP sessions. NewShadowSocksR
 * picks the cipher first, because the obfs plugin takes its key and IV size, and the protocol
 * plugin last, because it takes the overhead the chosen obfs reports. DialContext connects and
 * passes the conn to StreamConnContext, which stacks the layers and writes the destination as the
 * first payload. ListenPacketContext leaves the obfs out and returns an SSRPacketConn, which puts
 * an address before each outgoing payload and strips one from each incoming datagram.
 */
#include "kernel/adapter/outbound/ssr/ssr.h"

#include <cstring>

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/util.h"
#include "kernel/common/net/context.h"
#include "kernel/common/netio/addr.h"
#include "kernel/transport/shadowsocks/shadowaead/stream.h"
#include "kernel/transport/shadowsocks/shadowstream/stream.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::outbound {
namespace {

// The length of the IPv4 or IPv6 SOCKS address at the front of a datagram; none for a domain
// address, an unknown type or a datagram shorter than its address.
std::optional<size_t> SSRAddrLen(std::span<const std::byte> b) {
  if (b.empty()) return std::nullopt;
  size_t n = 0;
  switch (uint8_t(b[0])) {
    case socks5::AtypIPv4:
      // One type byte, four address bytes and two port bytes; IPv6 has sixteen address bytes, so 1
      // + 16 + 2 = 19.
      n = 7;
      break;
    case socks5::AtypIPv6:
      n = 19;
      break;
    default:
      return std::nullopt;
  }
  if (b.size() < n) return std::nullopt;
  return n;
}

// Expects exactly the prefix SSRAddrLen measured: the port is taken from the last two bytes, high
// byte first (01 bb gives 443), and a type other than IPv4 is read as IPv6.
netio::Addr SSRSource(std::span<const std::byte> addr) {
  uint16_t port = uint16_t(uint16_t(addr[addr.size() - 2]) << 8 | uint16_t(addr[addr.size() - 1]));
  if (uint8_t(addr[0]) == socks5::AtypIPv4) {
    boost::asio::ip::address_v4::bytes_type ip;
    std::memcpy(ip.data(), addr.data() + 1, ip.size());
    return netio::Addr::FromIP("udp", boost::asio::ip::address_v4(ip), port);
  }
  boost::asio::ip::address_v6::bytes_type ip;
  std::memcpy(ip.data(), addr.data() + 1, ip.size());
  return netio::Addr::FromIP("udp", boost::asio::ip::address_v6(ip), port);
}

Error ErrParseAddr() { return Error("parse addr error"); }

}  // namespace

ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option, zelk::shadowsocks::core::CipherPtr cipher,
                           ssr::obfs::ObfsPtr obfs, ssr::protocol::ProtocolPtr protocol)
    : Base(std::move(base)),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {
  // Reads option_, since the parameter option was moved from in the initializer list.
  dialer_ = option_.NewDialer(DialOptions());
}

api::ProxyInfo ShadowSocksR::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

netio::Task<ShadowSocksR::Stream> ShadowSocksR::StreamConnContext(Context ctx, netio::ConnPtr c,
                                                                  api::MetadataPtr metadata) {
  net::ContextConnDone done;
  // done is awaited further down on every path, so the steps in between set out.err instead of
  // returning.
  if (ctx.CanEnd()) done = net::SetupContextForConn(ctx, c);
  Stream out;
  auto ciphered = cipher_->StreamConn(obfs_->StreamConn(c));
  ssr::tools::Bytes iv;
  // The protocol plugin wants the IV this stream will send. A conn of neither kind goes on with an
  // empty iv, and an AEAD conn is refused.
  if (auto stream = std::dynamic_pointer_cast<shadowstream::Conn>(ciphered)) {
    auto w = stream->ObtainWriteIV();
    if (!w)
      out.err = std::move(w.error());
    else
      iv = std::move(*w);
  } else if (std::dynamic_pointer_cast<shadowaead::Conn>(ciphered)) {
    out.err = Error("invalid connection type");
  }
  if (!out.err) {
    out.conn = protocol_->StreamConn(std::move(ciphered), std::move(iv));
    auto addr = serializesSocksAddr(*metadata);
    if (auto w = co_await out.conn->Write(addr); !w) out.err = std::move(w.error());
  }
  // An error from done replaces a write error already in out.err.
  if (auto e = co_await done(); e) out.err = std::move(*e);
  co_return out;
}

netio::Task<Result<api::ConnPtr>> ShadowSocksR::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto c = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Failf("{} connect error: {}", addr_, c.error());
  // The conn is copied, not moved: s.conn can be null after an error, so the raw conn is what gets
  // closed.
  auto s = co_await StreamConnContext(std::move(ctx), *c, std::move(metadata));
  if (s.err) {
    (void)(*c)->Close();
    co_return Fail(std::move(*s.err));
  }
  co_return NewConn(std::move(s.conn), *this);
}

netio::Task<Result<api::PacketConnPtr>> ShadowSocksR::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto server = co_await resolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!server) co_return Fail(std::move(server.error()));
  auto pc = co_await dialer_->ListenPacket(std::move(ctx), "udp", "", api::AddrPort{server->ip, server->port});
  if (!pc) co_return Fail(std::move(pc.error()));
  auto layered = protocol_->PacketConn(cipher_->PacketConn(packet::NewEnhancePacketConn(std::move(*pc))));
  co_return NewPacketConn(std::make_shared<SSRPacketConn>(std::move(layered), std::move(*server)), *this);
}

netio::Task<Result<size_t>> SSRPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  auto addr = socks5::ParseAddrToSocksAddr(to);
  auto packet = socks5::EncodeUDPPacket(addr ? std::span<const std::byte>(*addr) : std::span<const std::byte>(), p);
  if (!packet) co_return Fail(std::move(packet.error()));
  // A SOCKS5 UDP packet opens with two reserved bytes and a fragment byte that this format lacks.
  // For an IPv4 target and 100 payload bytes, 110 are encoded and 107 go on to the layers.
  auto w = co_await pc_->WriteTo(std::span<const std::byte>(*packet).subspan(3), r_addr_);
  if (!w) co_return Fail(std::move(w.error()));
  co_return p.size();
}

netio::Task<Result<SSRPacketConn::ReadResult>> SSRPacketConn::ReadFrom(std::span<std::byte> p) {
  auto r = co_await pc_->ReadFrom(p);
  if (!r) co_return Fail(std::move(r.error()));
  auto datagram = p.first(r->n);
  auto n = SSRAddrLen(datagram);
  if (!n) co_return Fail(ErrParseAddr());
  // Must come before the memmove, which overwrites the address. With 13 bytes and an IPv4 address,
  // 6 payload bytes then move to the front, so p needs room for the address as well as the
  // payload.
  auto from = SSRSource(datagram.first(*n));
  size_t len = datagram.size() - *n;
  std::memmove(p.data(), p.data() + *n, len);
  co_return ReadResult{len, std::move(from)};
}

netio::Task<Result<SSRPacketConn::Datagram>> SSRPacketConn::WaitReadFrom() {
  auto d = co_await pc_->WaitReadFrom();
  if (!d) co_return Fail(std::move(d.error()));
  auto n = SSRAddrLen(d->data.Bytes());
  if (!n) co_return Fail(ErrParseAddr());  // d's buffer goes back now
  auto from = SSRSource(d->data.Bytes().first(*n));
  // The source is built first, because Bytes() starts at the payload afterwards.
  if (auto a = d->data.Advance(*n); !a) co_return Fail(std::move(a.error()));
  co_return Datagram{std::move(d->data), std::move(from)};
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption option) {
  if (option.Cipher == "none") option.Cipher = "dummy";
  std::string addr = netio::JoinHostPort(option.Server, std::to_string(option.Port));
  auto cipher = zelk::shadowsocks::core::PickCipher(option.Cipher, {}, option.Password);
  if (!cipher) return Failf("ssr {} cipher: {} initialize error: {}", addr, option.Cipher, cipher.error());

  std::vector<std::byte> key;
  int iv_size = 0;
  if (option.Cipher == "dummy") {
    // The plugins are given a key even without a cipher, so one is derived from the password;
    // iv_size stays 0.
    key = zelk::shadowsocks::core::Kdf(option.Password, 16);
  } else {
    auto stream = std::dynamic_pointer_cast<const zelk::shadowsocks::core::StreamCipher>(*cipher);
    // AEAD ciphers end here, and so does "DUMMY", which PickCipher takes but the exact comparison
    // above doesn't match.
    if (!stream) return Failf("{} is not none or a supported stream cipher in ssr", option.Cipher);
    key.assign(stream->Key().begin(), stream->Key().end());
    iv_size = int(stream->IVSize());
  }

  auto obfs = ssr::obfs::PickObfs(
      option.Obfs,
      ssr::obfs::Base{
          .host = option.Server, .port = option.Port, .key = key, .iv_size = iv_size, .param = option.ObfsParam});
  if (!obfs) return Failf("ssr {} initialize obfs error: {}", addr, obfs.error());
  ssr::protocol::Base pb{.key = key, .overhead = obfs->overhead, .param = option.ProtocolParam};
  auto protocol = ssr::protocol::PickProtocol(option.Protocol, pb);
  if (!protocol) return Failf("ssr {} initialize protocol error: {}", addr, protocol.error());

  // Has to be built while option is still whole, as the next statement moves it into the adapter.
  auto base = BaseOptionOf(option, option.Name, addr, api::AdapterType::ShadowsocksR, option.UDP);
  return std::make_shared<ShadowSocksR>(std::move(base), std::move(option), std::move(*cipher), std::move(obfs->obfs),
                                        std::move(*protocol));
}

}  // namespace zelk::outbound
