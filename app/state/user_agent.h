// The User-Agent texts of the UI's HTTP requests.
#pragma once

#include <optional>
#include <string>

namespace zelk::app {

// "Mozilla/5.0 (curl) Trevanox50", with " " + tag when the tag is not empty.
std::string BrowserUserAgent(const std::string& uaTag);

// The subscription User-Agent: the remote one (with "/v" + version unless it carries a
// version or a platform, then " Platform/linux" unless present), or the default
// "zelkcloud/v<version> nimbra Platform/linux"; then the tag, unless already there.
std::string resolveSubscriptionUserAgent(const std::string& version, const std::optional<std::string>& remote,
                                         const std::string& tag);

}  // namespace zelk::app
