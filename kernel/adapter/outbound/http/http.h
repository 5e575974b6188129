// The HTTP outbound: TCP through an HTTP proxy's CONNECT method, optionally over TLS, with
// Basic proxy authorisation and extra request headers. It carries no UDP.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/component/ca/tls_config.h"

namespace zelk::outbound {

struct HttpOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;  // the server name; Server when empty
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;

  static constexpr std::string_view kTypeName = "HttpOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BasicOption>(), structure::Field("name", &HttpOption::Name),
                        structure::Field("server", &HttpOption::Server), structure::Field("port", &HttpOption::Port),
                        structure::Field("username", &HttpOption::UserName, structure::kOmitEmpty),
                        structure::Field("password", &HttpOption::Password, structure::kOmitEmpty),
                        structure::Field("tls", &HttpOption::TLS, structure::kOmitEmpty),
                        structure::Field("sni", &HttpOption::SNI, structure::kOmitEmpty),
                        structure::Field("skip-cert-verify", &HttpOption::SkipCertVerify, structure::kOmitEmpty),
                        structure::Field("name-cert-verify", &HttpOption::NameCertVerify, structure::kOmitEmpty),
                        structure::Field("fingerprint", &HttpOption::Fingerprint, structure::kOmitEmpty),
                        structure::Field("certificate", &HttpOption::Certificate, structure::kOmitEmpty),
                        structure::Field("private-key", &HttpOption::PrivateKey, structure::kOmitEmpty),
                        structure::Field("headers", &HttpOption::Headers, structure::kOmitEmpty));
};

// The fixed User-Agent of CONNECT requests.
inline constexpr std::string_view kConnectUserAgent = "Zelk-HTTP-Client/1.1";

class Http final : public Base {
 public:
  Http(BaseOption base, HttpOption option, std::shared_ptr<const ca::TLSConfig> tlsConfig);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  // TLS when configured, then the CONNECT exchange for the metadata's destination over c (a
  // connection to the proxy); the tunnel to use. On an error c is left to the caller.
  netio::Task<Result<netio::ConnPtr>> StreamConnContext(Context ctx, netio::ConnPtr c, api::MetadataPtr metadata);
  api::ProxyInfo ProxyInfo() const override;

  // The request head for a target ("host:port"): the request line and every header line.
  // A line break in the target or in a header would add lines of its own: refused.
  Result<std::string> ConnectRequest(const std::string& target) const;

 private:
  netio::Task<Result<netio::ConnPtr>> shakeHandContext(Context ctx, netio::ConnPtr c, api::MetadataPtr metadata);

  std::string user_;
  std::string pass_;
  std::shared_ptr<const ca::TLSConfig> tls_config_;  // set with "tls"
  HttpOption option_;
};

Result<std::shared_ptr<Http>> NewHttp(HttpOption option);

}  // namespace zelk::outbound
