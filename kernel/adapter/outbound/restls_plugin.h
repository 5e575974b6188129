// The Restls camouflage settings that the Shadowsocks "restls" plugin and Snell's restls obfs
// both take, and the Restls client configuration built from them.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::restls {
struct ClientConfig;
}

namespace zelk::outbound {

struct RestlsPluginOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
  std::string Fingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  bool ForceTLS12 = false;

  static constexpr std::string_view kTypeName = "restlsOption";
  static constexpr auto kFields = structure::Fields(
      structure::Field("password", &RestlsPluginOption::Password), structure::Field("host", &RestlsPluginOption::Host),
      structure::Field("version-hint", &RestlsPluginOption::VersionHint),
      structure::Field("restls-script", &RestlsPluginOption::RestlsScript, structure::kOmitEmpty),
      structure::Field("fingerprint", &RestlsPluginOption::Fingerprint, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &RestlsPluginOption::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &RestlsPluginOption::NameCertVerify, structure::kOmitEmpty),
      structure::Field("force-tls12", &RestlsPluginOption::ForceTLS12, structure::kOmitEmpty));
};

// The client configuration: the Restls record checks, then the verification settings (a
// fingerprint pin with its optional name, else a name alone) and the TLS 1.2 switch. Errors
// are the Restls configuration's own; the caller names the entry.
Result<restls::ClientConfig> BuildRestlsPlugin(const RestlsPluginOption& o, const std::string& clientFingerprint);

}  // namespace zelk::outbound
