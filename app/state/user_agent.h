// The User-Agent texts of the UI's HTTP requests.
#pragma once

#include <optional>
#include <string>

namespace zelk::app {

// The build's name in the subscription User-Agent, used in lower case.
inline constexpr const char* kSubscriptionUaName = "Velmora";

// "Mozilla/5.0 (curl) Trevanox50", with " " + tag when the tag is not empty.
std::string BrowserUserAgent(const std::string& uaTag);

// The remote User-Agent, trimmed, with "/v" + version unless it already names a version or a
// platform, then "Platform/linux" unless it names one, then the tag.
std::string buildOssSubscriptionUserAgent(const std::string& version, const std::string& remote,
                                          const std::string& extraTag);
// "velmora/v<version> vorta-verge Platform/linux", then the tag.
std::string buildDefaultWorkflowSubscriptionUserAgent(const std::string& version, const std::string& extraTag);

// The remote User-Agent when one is configured (not blank), else the build's default.
std::string resolveSubscriptionUserAgent(const std::string& version, const std::optional<std::string>& remote,
                                         const std::string& extraTag);

}  // namespace zelk::app
