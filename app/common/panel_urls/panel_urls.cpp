/*
 * Rebuilds panel URLs around the origin of the API base URL and gathers host names for
 * subscription downloads. Origin joins scheme, host and port for both rewriting functions. Input
 * that cannot be parsed or has no host is not reported as an error: the asset function gives
 * nullopt, the subscription function gives its URL back unchanged, and the host list skips the
 * entry.
 */
#include "app/common/panel_urls/panel_urls.h"

#include <algorithm>

#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "kernel/common/convert/url.h"

namespace zelk::ui {
namespace {

// Only the text is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// A host entry or base URL given without a scheme is taken as https.
std::string WithScheme(const std::string& trimmed) {
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return trimmed;
  return "https://" + trimmed;
}

// scheme://host[:port], the host in brackets when it is an IPv6 address.
std::string Origin(const convert::URL& url) {
  std::string host = url.Hostname();
  // Hostname gives an IPv6 address without brackets; they go back on so that its colons are not
  // read as a port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = url.scheme + "://" + host;
  if (!url.Port().empty()) origin += ":" + url.Port();
  return origin;
}

}  // namespace

std::optional<std::string> resolvePanelStaticAssetUrl(const std::optional<std::string>& path,
                                                      const std::optional<std::string>& apiBaseUrl) {
  const std::string p = Trim(path.value_or(""));
  if (p.empty()) return std::nullopt;
  // Absolute URLs are settled before the base is looked at, so they work while there is no base.
  if (StartsWithNoCase(p, "http://") || StartsWithNoCase(p, "https://") || StartsWithNoCase(p, "data:")) return p;
  if (!apiBaseUrl) return std::nullopt;
  auto base = convert::ParseURL(*apiBaseUrl);
  if (!base || base->Hostname().empty()) return std::nullopt;
  return Origin(*base) + (p.starts_with('/') ? p : "/" + p);
}

std::string replaceSubscribeUrlDomain(const std::string& url, const std::optional<std::string>& apiBaseUrl) {
  if (url.empty() || !apiBaseUrl) return url;
  auto parsed = convert::ParseURL(url);
  if (!parsed) {
    commonPrint().log("URL解析失败: " + parsed.error().Message());
    return url;
  }
  if (parsed->Hostname().empty()) return url;
  auto base = convert::ParseURL(WithScheme(Trim(*apiBaseUrl)));
  if (!base) {
    commonPrint().log("URL解析失败: " + base.error().Message());
    return url;
  }
  if (base->Hostname().empty()) return url;
  // A differing scheme alone does not move the URL.
  if (parsed->Hostname() == base->Hostname() && parsed->Port() == base->Port()) return url;
  std::string moved = Origin(*base) + parsed->EscapedPath();
  // force_query keeps a bare question mark even when the query is empty.
  if (parsed->force_query || !parsed->raw_query.empty()) moved += "?" + parsed->raw_query;
  if (!parsed->fragment.empty())
    moved += "#" + (parsed->raw_fragment.empty() ? parsed->fragment : parsed->raw_fragment);
  return moved;
}

std::vector<std::string> ossApiHostsForSubscribe(const std::optional<std::vector<std::string>>& remoteHosts,
                                                 const std::optional<std::string>& apiBaseUrl) {
  std::vector<std::string> hosts;
  if (!remoteHosts) return hosts;
  // Copied so that the API base can join as the last entry and go through the same checks.
  std::vector<std::string> entries = *remoteHosts;
  if (apiBaseUrl) entries.push_back(*apiBaseUrl);
  for (const std::string& entry : entries) {
    const std::string trimmed = Trim(entry);
    if (trimmed.empty()) continue;
    auto parsed = convert::ParseURL(WithScheme(trimmed));
    if (!parsed) continue;
    std::string host = parsed->Hostname();
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  return hosts;
}

}  // namespace zelk::ui
