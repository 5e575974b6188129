// URLs of the panel in use: static assets given as paths, subscription URLs moved to the
// panel's current host, and the hosts that subscription downloads may fall back to. The panel
// API base URL is the one the panel client currently uses (none before it has one).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelk::ui {

// An absolute asset URL as it is (trimmed; also "data:" URLs); a path on the API base's
// scheme, host and explicit port. None for a blank path, or without a usable base.
std::optional<std::string> resolvePanelStaticAssetUrl(const std::optional<std::string>& path,
                                                      const std::optional<std::string>& apiBaseUrl);

// The subscription URL with the API base's scheme, host and port in place of its own, unless
// they already agree (or either has no host); path, query and fragment stay.
std::string replaceSubscribeUrlDomain(const std::string& url, const std::optional<std::string>& apiBaseUrl);

// The bare host names of the remote configuration's host entries, then of the API base, each
// once, in first-seen order; empty while no remote configuration is loaded.
std::vector<std::string> ossApiHostsForSubscribe(const std::optional<std::vector<std::string>>& remoteHosts,
                                                 const std::optional<std::string>& apiBaseUrl);

}  // namespace zelk::ui
