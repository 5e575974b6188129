// Proxies of type "anytls": TCP streams (and UDP over UDP-over-TCP version 2) as streams of
// pooled AnyTLS sessions inside TLS to the server, or inside one of ShadowTLS, Restls and JLS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/tls_options.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::anytls {
// Declared only, so that this header does without the client's definition. A unique_ptr cannot
// destroy an incomplete type, which is why ~AnyTLS() is merely declared below and has to be
// defined where Client is complete.
class Client;
}

namespace zelk::outbound {

// One proxy entry in decoded form. A member gets its value through the key kFields pairs it with,
// so a new option needs both a member here and an entry there; the common keys belong to the
// BasicOption part.
struct AnyTLSOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  ShadowTLSOptions ShadowTLSOpts;
  RestlsOptions RestlsOpts;
  JLSOptions JLSOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string ClientMetadata;
  int IdleSessionCheckInterval = 0;  // seconds
  int IdleSessionTimeout = 0;        // seconds
  int MinIdleSession = 0;
  bool DisableReuse = false;

  static constexpr std::string_view kTypeName = "AnyTLSOption";
  // The strings are the keys a user writes and need not match the member's name:
  // "skip-cert-verify" fills SkipCertVerify. Of the keys listed here only name, server, port and
  // password go without kOmitEmpty.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &AnyTLSOption::Name),
      structure::Field("server", &AnyTLSOption::Server), structure::Field("port", &AnyTLSOption::Port),
      structure::Field("password", &AnyTLSOption::Password),
      structure::Field("alpn", &AnyTLSOption::ALPN, structure::kOmitEmpty),
      structure::Field("sni", &AnyTLSOption::SNI, structure::kOmitEmpty),
      structure::Field("ech-opts", &AnyTLSOption::ECHOpts, structure::kOmitEmpty),
      structure::Field("shadow-tls-opts", &AnyTLSOption::ShadowTLSOpts, structure::kOmitEmpty),
      structure::Field("restls-opts", &AnyTLSOption::RestlsOpts, structure::kOmitEmpty),
      structure::Field("jls-opts", &AnyTLSOption::JLSOpts, structure::kOmitEmpty),
      structure::Field("client-fingerprint", &AnyTLSOption::ClientFingerprint, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &AnyTLSOption::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &AnyTLSOption::NameCertVerify, structure::kOmitEmpty),
      structure::Field("fingerprint", &AnyTLSOption::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &AnyTLSOption::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &AnyTLSOption::PrivateKey, structure::kOmitEmpty),
      structure::Field("udp", &AnyTLSOption::UDP, structure::kOmitEmpty),
      structure::Field("client-metadata", &AnyTLSOption::ClientMetadata, structure::kOmitEmpty),
      structure::Field("idle-session-check-interval", &AnyTLSOption::IdleSessionCheckInterval, structure::kOmitEmpty),
      structure::Field("idle-session-timeout", &AnyTLSOption::IdleSessionTimeout, structure::kOmitEmpty),
      structure::Field("min-idle-session", &AnyTLSOption::MinIdleSession, structure::kOmitEmpty),
      structure::Field("disable-reuse", &AnyTLSOption::DisableReuse, structure::kOmitEmpty));
};

// Replaces the two dial methods that in Base fail with "no support", and owns its client alone
// through a unique_ptr.
class AnyTLS final : public Base {
 public:
  AnyTLS(BaseOption base, AnyTLSOption option);
  ~AnyTLS() override;

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  // Base answers false here, so without this override callers would take the adapter for one that
  // cannot carry UDP over TCP.
  bool SupportUOT() const override { return true; }
  api::ProxyInfo ProxyInfo() const override;
  // Closes the session pool; later dials fail.
  Result<void> Close() override;

  // Dereferences client_ unchecked, so it must be set by then. The reference is good only while
  // this adapter lives; a caller that keeps it has to keep the adapter too.
  anytls::Client& Client() { return *client_; }

 private:
  // Friendship lets the factory reach option_ and client_ directly.
  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);
  AnyTLSOption option_;
  // Declared last and so destroyed first: option_ and the members of Base, dialer_ among them,
  // still exist while the client is torn down.
  std::unique_ptr<anytls::Client> client_;
};

// ECH, ShadowTLS, Restls and JLS errors as their options give them, "security modes are
// mutually exclusive: %s".
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);

}  // namespace zelk::outbound
