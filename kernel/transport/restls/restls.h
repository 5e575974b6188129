// The Restls client: a browser-fingerprinted TLS handshake with a real site's name, carried
// through a Restls server that relays it to that site and recognises the client by the proof
// in its ClientHello; then the inner stream in the records of conn.h. The settings hold the
// kernel's roots and clock and the certificate checks that replace chain verification (a pin,
// or a chain check for another name). The design is in README.md.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/cert_pool.h"
#include "kernel/component/ca/verify.h"
#include "kernel/component/tls/profile.h"
#include "kernel/transport/restls/conn.h"
#include "kernel/transport/restls/script.h"

namespace zelk::restls {

// Chrome 106, the fingerprint used when the settings name none.
inline constexpr const char* kDefaultClient = "Chrome";
inline constexpr const char* kDefaultVersion = "106";

struct ClientConfig {
  std::string ServerName;
  std::string Password;
  std::string VersionHint;  // "tls12" or "tls13": the version the real site negotiates
  std::shared_ptr<const Script> RecordScript;
  std::string ClientFingerprint;                   // as configured
  std::optional<tlsclient::Profile> HelloProfile;  // its profile; none: Chrome 106
  bool ForceTLS12 = false;                         // the ClientHello offers TLS 1.2 only
  std::vector<std::string> NextProtos;
  bool InsecureSkipVerify = false;
  std::shared_ptr<const ca::CertPool> RootCAs;
  ca::TimeSource Time;
  // Runs on the peer's chain with the connection's server name.
  std::function<Result<>(ca::PeerChain chain, std::string_view serverName)> VerifyConnection;
};

// The version hint is read lower-cased: "invalid version hint: should be either tls12 or
// tls13"; an empty script is the default one, another that does not parse gives the script
// parser's error; a fingerprint name the table does not know leaves the profile unset (Chrome
// 106); "restls: password is required".
Result<ClientConfig> NewRestlsConfig(std::string serverName, std::string password, std::string versionHint,
                                     std::string script, std::string clientFingerprint);

// Pins the server certificate: chain verification off, and a check of the peer's chain by the
// pin for verifyName, or for the connection's server name when verifyName is empty. Errors are
// the fingerprint verifier's.
Result<> SetFingerprint(ClientConfig& config, std::string_view fingerprint, std::string verifyName);

// Verifies the chain for name (leaf first, the rest intermediates) against the configuration's
// roots at its clock, instead of the built-in check: "tls: no peer certificates" without one.
void SetNameCertVerify(ClientConfig& config, std::string name);

// The client handshake over conn, bounded by the context; the Restls stream. Errors: the TLS
// handshake's (certificate checks included), "restls: the ClientHello has no 32-byte session
// ID", "restls: the site negotiated TLS 1.x, not the hinted TLS 1.y", "restls: cipher suite
// 0x%04x is not supported". conn is left to the caller on an error. Whether a Restls server
// answered shows at the first read ("restls: server did not authenticate: ...").
netio::Task<Result<netio::ConnPtr>> NewRestls(Context ctx, netio::ConnPtr conn, ClientConfig config);

}  // namespace zelk::restls
