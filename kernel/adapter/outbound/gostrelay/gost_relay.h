// The gost-relay outbound: TCP connections and UDP sessions through a gost relay server,
// optionally in TLS and an smux session. Every dial makes its own relay connection; the
// adapter is read-only after construction.
#pragma once

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/transport/gost/relay.h"

namespace zelk::outbound {

struct GostRelayOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;

  static constexpr std::string_view kTypeName = "GostRelayOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &GostRelayOption::Name),
      structure::Field("server", &GostRelayOption::Server), structure::Field("port", &GostRelayOption::Port),
      structure::Field("forward", &GostRelayOption::Forward, structure::kOmitEmpty),
      structure::Field("udp", &GostRelayOption::UDP, structure::kOmitEmpty),
      structure::Field("tls", &GostRelayOption::TLS, structure::kOmitEmpty),
      structure::Field("mux", &GostRelayOption::Mux, structure::kOmitEmpty),
      structure::Field("sni", &GostRelayOption::SNI, structure::kOmitEmpty),
      structure::Field("username", &GostRelayOption::Username, structure::kOmitEmpty),
      structure::Field("password", &GostRelayOption::Password, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &GostRelayOption::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &GostRelayOption::NameCertVerify, structure::kOmitEmpty),
      structure::Field("fingerprint", &GostRelayOption::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &GostRelayOption::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &GostRelayOption::PrivateKey, structure::kOmitEmpty),
      structure::Field("client-fingerprint", &GostRelayOption::ClientFingerprint, structure::kOmitEmpty));
};

class GostRelay final : public Base {
 public:
  GostRelay(BaseOption base, GostRelayOption option);

  // A relayed stream to the metadata's remote address; "<server> connect error: <cause>".
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  // A relay of its own for the destination IP (IPv4-mapped given as IPv4) and port;
  // "<server> udp connect error: <cause>".
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;

  const gost::RelayDialer& dialer() const { return *relay_; }

 private:
  GostRelayOption option_;
  std::shared_ptr<gost::RelayDialer> relay_;
};

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption option);

}  // namespace zelk::outbound
