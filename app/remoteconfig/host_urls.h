// The API roots and canonical base URLs of the remote configuration's host entries, and the
// choice among the sources of one fetch pass.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "app/remoteconfig/remote_config.h"

namespace zelk::app {

// The entry itself with a scheme, else "https://" in front of it.
std::string httpsOrigin(const std::string& entry);
// Whether a "/" follows the scheme (or, without one, occurs at all).
bool hostEntryHasPath(const std::string& entry);
// An entry with a path is its own root; otherwise the panel kind's root on its origin.
std::string apiRootForHostEntry(const std::string& entry, const RemoteConfig& config);
// Trimmed, without trailing "/"; for ppanel in its normalised form.
std::string canonicalApiBaseUrl(const std::string& url, const RemoteConfig& config);
// The URL a probe asks of a root.
std::string preferredTestUrlForApiRoot(const std::string& root, const RemoteConfig& config);
// The entry's canonical API base URL.
inline std::string canonicalHostEntry(const std::string& entry, const RemoteConfig& config) {
  return canonicalApiBaseUrl(apiRootForHostEntry(entry, config), config);
}

// The smallest validated index, else the smallest fetched one, else none.
std::optional<size_t> preferredOssSourceIndex(const std::set<size_t>& validated, const std::set<size_t>& fetched);

}  // namespace zelk::app
