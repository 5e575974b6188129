/*
 * Turns the decoded option record into a Restls client configuration, leaving at the first step
 * that fails with that step's own error.
 */
#include "kernel/adapter/outbound/restls_plugin.h"

#include "kernel/transport/restls/restls.h"

namespace zelk::outbound {

Result<restls::ClientConfig> BuildRestlsPlugin(const RestlsPluginOption& o, const std::string& clientFingerprint) {
  auto config = restls::NewRestlsConfig(o.Host, o.Password, o.VersionHint, o.RestlsScript, clientFingerprint);
  if (!config) return Fail(std::move(config.error()));
  config->InsecureSkipVerify = o.SkipCertVerify;
  // The name travels in the same call, which can fail; a name alone has no result to check.
  if (!o.Fingerprint.empty()) {
    if (auto r = restls::SetFingerprint(*config, o.Fingerprint, o.NameCertVerify); !r)
      return Fail(std::move(r.error()));
  } else if (!o.NameCertVerify.empty()) {
    restls::SetNameCertVerify(*config, o.NameCertVerify);
  }
  config->ForceTLS12 = o.ForceTLS12;
  return config;
}

}  // namespace zelk::outbound
