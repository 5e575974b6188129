#include "kernel/transport/restls/restls.h"

#include "kernel/component/ca/ca.h"
#include "kernel/ntp/clock.h"

namespace zelk::restls {

Result<ClientConfig> NewRestlsConfig(std::string serverName, std::string password, std::string versionHint,
                                     std::string script, std::string clientFingerprint) {
  ClientConfig c;
  c.ServerName = std::move(serverName);
  c.Password = std::move(password);
  c.VersionHint = std::move(versionHint);
  c.Script = std::move(script);
  c.ClientFingerprint = std::move(clientFingerprint);
  c.RootCAs = ca::GetCertPool();
  c.Time = [] { return ntp::Now(); };
  return c;
}

Result<> SetFingerprint(ClientConfig& config, std::string_view fingerprint, std::string verifyName) {
  auto verifier = ca::NewFingerprintVerifier(fingerprint, [] { return ntp::Now(); });
  if (!verifier) return Fail(verifier.error());
  config.InsecureSkipVerify = true;
  config.VerifyConnection = [verify = std::move(*verifier), name = std::move(verifyName)](
                                ca::PeerChain chain, std::string_view serverName) -> Result<> {
    return verify(chain, name.empty() ? serverName : std::string_view(name));
  };
  return {};
}

void SetNameCertVerify(ClientConfig& config, std::string name) {
  config.InsecureSkipVerify = true;
  config.VerifyConnection = [verify = ca::NewNameCertVerifier(config.RootCAs, std::move(name), config.Time)](
                                ca::PeerChain chain, std::string_view) { return verify(chain); };
}

netio::Task<Result<netio::ConnPtr>> NewRestls(Context, netio::ConnPtr, ClientConfig) {
  co_return Fail(Error("restls: transport not available"));
}

}  // namespace zelk::restls
