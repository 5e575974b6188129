#include "app/state/user_agent.h"

#include <cctype>

namespace zelk::app {
namespace {

constexpr const char* kPlatform = "Platform/linux";

// "/v" followed by a digit.
bool HasVersion(const std::string& s) {
  for (size_t i = s.find("/v"); i != std::string::npos; i = s.find("/v", i + 1)) {
    if (i + 2 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 2]))) return true;
  }
  return false;
}

}  // namespace

std::string BrowserUserAgent(const std::string& uaTag) {
  std::string ua = "Mozilla/5.0 (curl) Trevanox50";
  if (!uaTag.empty()) ua += " " + uaTag;
  return ua;
}

std::string resolveSubscriptionUserAgent(const std::string& version, const std::optional<std::string>& remote,
                                         const std::string& tag) {
  std::string ua;
  if (remote && !remote->empty()) {
    ua = *remote;
    bool platform = ua.find("Platform/") != std::string::npos;
    if (!platform && !HasVersion(ua)) ua += "/v" + version;
    if (!platform) ua += std::string(" ") + kPlatform;
  } else {
    ua = "zelkcloud/v" + version + " nimbra " + kPlatform;
  }
  if (!tag.empty() && ua.find(tag) == std::string::npos) ua += " " + tag;
  return ua;
}

}  // namespace zelk::app
