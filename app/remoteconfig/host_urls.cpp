/*
 * Turns a configuration's host entry into an API root, and the root into a probe URL or a
 * canonical base, with the panel kind choosing the form. Bare origins get the panel's default
 * path, while entries with a path are kept.
 */
#include "app/remoteconfig/host_urls.h"

#include "app/common/utils/text.h"

namespace zelk::app {
namespace {

bool HasScheme(const std::string& s) { return s.starts_with("http://") || s.starts_with("https://"); }

}  // namespace

std::string httpsOrigin(const std::string& entry) { return HasScheme(entry) ? entry : "https://" + entry; }

bool hostEntryHasPath(const std::string& entry) {
  if (!HasScheme(entry)) return entry.find('/') != std::string::npos;
  // Searches behind the scheme, whose own slashes would otherwise count as a path.
  size_t after = entry.find("://") + 3;
  return entry.find('/', after) != std::string::npos;
}

std::string apiRootForHostEntry(const std::string& entry, const RemoteConfig& config) {
  std::string e = ui::WithoutTrailingSlashes(ui::Trim(entry));
  if (hostEntryHasPath(e)) return e;
  if (config.panelKind() == PanelKind::ppanel) return daviveApiRootForOrigin(httpsOrigin(e));
  return httpsOrigin(e) + "/api/v1";
}

std::string canonicalApiBaseUrl(const std::string& url, const RemoteConfig& config) {
  std::string u = ui::WithoutTrailingSlashes(ui::Trim(url));
  if (config.panelKind() == PanelKind::ppanel) return normalizeDaviveApiBase(u);
  return u;
}

std::string preferredTestUrlForApiRoot(const std::string& root, const RemoteConfig& config) {
  std::string r = ui::WithoutTrailingSlashes(root);
  if (config.panelKind() == PanelKind::ppanel) return siteConfigUrl(r);
  return r + "/guest/comm/config";
}

std::optional<size_t> preferredOssSourceIndex(const std::set<size_t>& validated, const std::set<size_t>& fetched) {
  // A std::set is ordered, so its first element is the smallest index.
  if (!validated.empty()) return *validated.begin();
  if (!fetched.empty()) return *fetched.begin();
  return std::nullopt;
}

}  // namespace zelk::app
