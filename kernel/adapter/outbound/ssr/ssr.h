// Proxies of type "ssr": each stream is the obfs plugin on the wire, the Shadowsocks stream
// cipher (or none) inside it and the protocol plugin next to the payload, which starts with
// the destination in SOCKS form. UDP sends the cipher's and protocol's datagrams straight to
// the server, each carrying its address in SOCKS form.
#pragma once

#include <memory>
#include <string>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/ssr/obfs/obfs.h"
#include "kernel/transport/ssr/protocol/protocol.h"

namespace zelk::outbound {

struct ShadowSocksROption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;

  static constexpr std::string_view kTypeName = "ShadowSocksROption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &ShadowSocksROption::Name),
      structure::Field("server", &ShadowSocksROption::Server), structure::Field("port", &ShadowSocksROption::Port),
      structure::Field("password", &ShadowSocksROption::Password),
      structure::Field("cipher", &ShadowSocksROption::Cipher), structure::Field("obfs", &ShadowSocksROption::Obfs),
      structure::Field("obfs-param", &ShadowSocksROption::ObfsParam, structure::kOmitEmpty),
      structure::Field("protocol", &ShadowSocksROption::Protocol),
      structure::Field("protocol-param", &ShadowSocksROption::ProtocolParam, structure::kOmitEmpty),
      structure::Field("udp", &ShadowSocksROption::UDP, structure::kOmitEmpty));
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option, zelk::shadowsocks::core::CipherPtr cipher,
               ssr::obfs::ObfsPtr obfs, ssr::protocol::ProtocolPtr protocol);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;

  // The three layers and the destination over a stream to the server. With a write error of
  // the destination the stream comes back beside the error, for the caller to close.
  struct Stream {
    netio::ConnPtr conn;
    std::optional<Error> err;
  };
  netio::Task<Stream> StreamConnContext(Context ctx, netio::ConnPtr c, api::MetadataPtr metadata);

 private:
  ShadowSocksROption option_;
  zelk::shadowsocks::core::CipherPtr cipher_;
  ssr::obfs::ObfsPtr obfs_;
  ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption option);

// The datagrams of one UDP session inside the cipher and protocol layers: each is a SOCKS-form
// address and the payload, and goes to (comes from) the server's address.
class SSRPacketConn final : public packet::EnhancePacketConn {
 public:
  SSRPacketConn(packet::EnhancePacketConnPtr pc, netio::Addr rAddr) : pc_(std::move(pc)), r_addr_(std::move(rAddr)) {}

  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  // The source is the datagram's IPv4 or IPv6 address; anything else is "parse addr error".
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;
  Result<void> Close() override { return pc_->Close(); }
  netio::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  packet::EnhancePacketConnPtr pc_;
  netio::Addr r_addr_;
};

}  // namespace zelk::outbound
