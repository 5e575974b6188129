// The UI's deployment settings: values that depend on the deployment, read from one file
// (README.md beside this header lists them). Tests serve their own file.
#pragma once

#include <string>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::app {

struct DeploymentSettings {
  // The seven public-address lookup services, in their fixed order.
  std::vector<std::string> ipLookupEndpoints;
  // Where the service publishes its remote configuration, highest rank first: object-storage
  // URLs ("http://", "https://") or DNS names whose TXT records carry the document.
  std::vector<std::string> remoteConfigSources;
  // The envelope's AES-128 key and initialisation vector, 16 bytes each (empty: no envelope).
  std::string remoteConfigKey;
  std::string remoteConfigIv;
  // Three DNS-over-HTTPS JSON endpoints, path included: the first two are raced, the third is
  // the fallback.
  std::vector<std::string> dohResolvers;
  // Where the update check reads the release information when the remote configuration names
  // none (empty: no built-in location).
  std::string appUpdateUrl;

  // $ZELKCLOUD_DEPLOYMENT, else deployment.json beside the running executable.
  static std::string Path();
  // A missing file gives empty settings; a malformed one fails.
  static ui::Result<DeploymentSettings> Load(const std::string& path);
};

}  // namespace zelk::app
