/*
 * Finds the deployment file and turns its JSON into checked settings. Load opens the path it is
 * given, reads the fields through one JsonReader, then tests sizes and counts, so a caller gets
 * either a filled settings value or the first failure found. A field left out stays empty and
 * passes the checks.
 */
#include "app/deployment/deployment.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/common/json/json_parse.h"
#include "app/common/json/json_reader.h"
#include "app/platform/platform.h"

namespace zelk::app {

std::string DeploymentSettings::Path() {
  // A variable that is set but empty counts as unset.
  if (const char* p = std::getenv("ZELKCLOUD_DEPLOYMENT"); p && *p) return p;
  return executableDir() + "/deployment.json";
}

ui::Result<DeploymentSettings> DeploymentSettings::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only an absent file means empty settings; another open failure, such as a denied permission,
    // is reported.
    if (errno == ENOENT) return DeploymentSettings{};
    return ui::Fail(ui::Error::FromErrno("open " + path, errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  ui::Json doc = ui::ParseJsonOrDiscarded(ss.str());
  if (!doc.is_object()) return ui::Fail(ui::Error::Format(path + ": not a JSON object"));
  ui::JsonReader r(doc, "deployment");
  DeploymentSettings s;
  s.ipLookupEndpoints = r.Strings("ipLookupEndpoints");
  s.remoteConfigSources = r.Strings("remoteConfigSources");
  s.remoteConfigKey = r.String("remoteConfigKey");
  s.remoteConfigIv = r.String("remoteConfigIv");
  s.dohResolvers = r.Strings("dohResolvers");
  s.appUpdateUrl = r.String("appUpdateUrl");
  if (!r.ok()) return ui::Fail(r.error());
  // A 16-byte key without an IV fails on unequal sizes, 16 against 0; two 5-byte values match each
  // other but fail the second half.
  if (s.remoteConfigKey.size() != s.remoteConfigIv.size() ||
      (!s.remoteConfigKey.empty() && s.remoteConfigKey.size() != 16)) {
    return ui::Fail(ui::Error::Format(path + ": remoteConfigKey and remoteConfigIv need 16 bytes each"));
  }
  if (!s.dohResolvers.empty() && s.dohResolvers.size() != 3) {
    return ui::Fail(ui::Error::Format(path + ": dohResolvers needs the two raced resolvers and the fallback"));
  }
  if (!s.ipLookupEndpoints.empty() && s.ipLookupEndpoints.size() != 7) {
    return ui::Fail(ui::Error::Format(path + ": ipLookupEndpoints needs the 7 services in their order"));
  }
  // The prefix test is case-sensitive and looks at the scheme alone.
  if (!s.appUpdateUrl.empty() && !s.appUpdateUrl.starts_with("https://") && !s.appUpdateUrl.starts_with("http://")) {
    return ui::Fail(ui::Error::Format(path + ": appUpdateUrl needs an http or https address"));
  }
  return s;
}

}  // namespace zelk::app
