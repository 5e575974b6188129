// The Restls client's settings as the kernel fills them: the kernel's roots and clock, and the
// certificate checks that replace chain verification (a pin, or a chain check for another
// name). The Restls handshake itself (its authentication and record script) is not part of
// this build: NewRestls fails with "restls: transport not available".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/cert_pool.h"
#include "kernel/component/ca/verify.h"

namespace zelk::restls {

// Chrome 106, the fingerprint used when the settings name none.
inline constexpr const char* kDefaultClient = "Chrome";
inline constexpr const char* kDefaultVersion = "106";

struct ClientConfig {
  std::string ServerName;
  std::string Password;
  std::string VersionHint;
  std::string Script;
  std::string ClientFingerprint;  // empty: Chrome 106
  std::vector<std::string> NextProtos;
  bool InsecureSkipVerify = false;
  std::shared_ptr<const ca::CertPool> RootCAs;
  ca::TimeSource Time;
  // Runs on the peer's chain with the connection's server name.
  std::function<Result<>(ca::PeerChain chain, std::string_view serverName)> VerifyConnection;
};

Result<ClientConfig> NewRestlsConfig(std::string serverName, std::string password, std::string versionHint,
                                     std::string script, std::string clientFingerprint);

// Pins the server certificate: chain verification off, and a check of the peer's chain by the
// pin for verifyName, or for the connection's server name when verifyName is empty. Errors are
// the fingerprint verifier's.
Result<> SetFingerprint(ClientConfig& config, std::string_view fingerprint, std::string verifyName);

// Verifies the chain for name (leaf first, the rest intermediates) against the configuration's
// roots at its clock, instead of the built-in check: "tls: no peer certificates" without one.
void SetNameCertVerify(ClientConfig& config, std::string name);

// The client handshake over conn. This build has no Restls protocol library, so it fails with
// "restls: transport not available" before touching conn.
netio::Task<Result<netio::ConnPtr>> NewRestls(Context ctx, netio::ConnPtr conn, ClientConfig config);

}  // namespace zelk::restls
