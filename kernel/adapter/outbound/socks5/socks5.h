// The SOCKS5 outbound: TCP through the server's CONNECT, UDP through its UDP ASSOCIATE relay,
// optionally inside TLS and with username/password authentication.
#pragma once

#include <memory>
#include <string>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/component/ca/tls_config.h"

namespace zelk::outbound {

struct Socks5Option : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;  // non-empty turns authentication on
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;

  static constexpr std::string_view kTypeName = "Socks5Option";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &Socks5Option::Name),
      structure::Field("server", &Socks5Option::Server), structure::Field("port", &Socks5Option::Port),
      structure::Field("username", &Socks5Option::UserName, structure::kOmitEmpty),
      structure::Field("password", &Socks5Option::Password, structure::kOmitEmpty),
      structure::Field("tls", &Socks5Option::TLS, structure::kOmitEmpty),
      structure::Field("udp", &Socks5Option::UDP, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &Socks5Option::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &Socks5Option::NameCertVerify, structure::kOmitEmpty),
      structure::Field("fingerprint", &Socks5Option::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &Socks5Option::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &Socks5Option::PrivateKey, structure::kOmitEmpty));
};

class Socks5 final : public Base {
 public:
  Socks5(BaseOption base, Socks5Option option, std::shared_ptr<const ca::TLSConfig> tlsConfig);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  // TLS when configured, then CONNECT to the metadata's destination over c (a connection to
  // the server). On an error c is left to the caller.
  netio::Task<Result<netio::ConnPtr>> StreamConnContext(Context ctx, netio::ConnPtr c, api::MetadataPtr metadata);
  // A UDP association; it lives as long as the server keeps its control connection open.
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;

 private:
  netio::Task<Result<netio::ConnPtr>> SecureConn(Context ctx, netio::ConnPtr c);

  Socks5Option option_;
  std::string user_;
  std::string pass_;
  bool tls_;
  std::shared_ptr<const ca::TLSConfig> tls_config_;  // set when tls_
};

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option);

}  // namespace zelk::outbound
