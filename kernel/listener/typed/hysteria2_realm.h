// The typed inbound "hysteria2-realm": the Hysteria2 realm rendezvous service on every address
// of the entry's port list, over TLS when a certificate is set. It relays no traffic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct Hysteria2RealmOption : BaseOption {
  std::string Token;
  int64_t MaxRealms = 65536;
  int64_t MaxRealmsPerIP = 4;
  std::string TrustedProxyHeader;
  std::string RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> ALPN = {"h2", "http/1.1"};  // kept; the service speaks HTTP/1.1

  static constexpr std::string_view kTypeName = "Hysteria2RealmOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BaseOption>(), structure::Field("token", &Hysteria2RealmOption::Token, structure::kOmitEmpty),
      structure::Field("max-realms", &Hysteria2RealmOption::MaxRealms, structure::kOmitEmpty),
      structure::Field("max-realms-per-ip", &Hysteria2RealmOption::MaxRealmsPerIP, structure::kOmitEmpty),
      structure::Field("trusted-proxy-header", &Hysteria2RealmOption::TrustedProxyHeader, structure::kOmitEmpty),
      structure::Field("realm-name-pattern", &Hysteria2RealmOption::RealmNamePattern, structure::kOmitEmpty),
      structure::Field("certificate", &Hysteria2RealmOption::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &Hysteria2RealmOption::PrivateKey, structure::kOmitEmpty),
      structure::Field("client-auth-type", &Hysteria2RealmOption::ClientAuthType, structure::kOmitEmpty),
      structure::Field("client-auth-cert", &Hysteria2RealmOption::ClientAuthCert, structure::kOmitEmpty),
      structure::Field("ech-key", &Hysteria2RealmOption::EchKey, structure::kOmitEmpty),
      structure::Field("alpn", &Hysteria2RealmOption::ALPN, structure::kOmitEmpty));
  friend bool operator==(const Hysteria2RealmOption&, const Hysteria2RealmOption&) = default;
};

// Errors are the Base's; Listen fails with "invalid realm name pattern %q: %v", the listen
// configuration's and the TLS layer's.
Result<std::shared_ptr<api::InboundListener>> NewHysteria2Realm(Hysteria2RealmOption option);

}  // namespace zelk::listener::typed
