/*
 * Builds the User-Agent texts by appending parts to a base string. A remote text that is not blank
 * is the base for subscriptions; otherwise the build's own name is. Version, platform and tag
 * follow in that order, and the helpers leave out a platform or tag that is already there.
 */
#include "app/state/user_agent.h"

#include <cctype>

#include "app/common/utils/text.h"

namespace zelk::app {
namespace {

constexpr const char* kPlatform = "Platform/linux";

std::string AppendUaTag(const std::string& text, const std::string& tag) {
  const std::string trimmed = ui::Trim(tag);
  if (trimmed.empty()) return text;
  if (text.empty()) return trimmed;
  // Any occurrence counts, even inside a longer word: the tag "ZT" is not added to "clientx ZT".
  if (text.find(trimmed) != std::string::npos) return text;
  return text + " " + trimmed;
}

std::string AppendPlatformToken(const std::string& text) {
  if (text.find("Platform/") != std::string::npos) return text;
  return AppendUaTag(text, kPlatform);
}

// Names a platform, or a version ("/v" and a digit), in any letter case.
bool IsCompleteSubscriptionUserAgent(const std::string& text) {
  const std::string lower = ui::Lower(text);
  if (lower.find("platform/") != std::string::npos) return true;
  // Goes on after a "/v" without a digit, so "a/vb/v2" is still found to name a version.
  for (size_t i = lower.find("/v"); i != std::string::npos; i = lower.find("/v", i + 1)) {
    // The cast is needed because isdigit is undefined for negative char values, which bytes
    // outside ASCII can be.
    if (i + 2 < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i + 2]))) return true;
  }
  return false;
}

}  // namespace

std::string BrowserUserAgent(const std::string& uaTag) {
  std::string ua = "Mozilla/5.0 (curl) Trevanox50";
  if (!uaTag.empty()) ua += " " + uaTag;
  return ua;
}

std::string buildOssSubscriptionUserAgent(const std::string& version, const std::string& remote,
                                          const std::string& extraTag) {
  std::string ua = ui::Trim(remote);
  const std::string v = ui::Trim(version);
  // "clientx" with 1.2.3 becomes "clientx/v1.2.3", while "clientx/v9" keeps its own version.
  if (!ua.empty() && !IsCompleteSubscriptionUserAgent(ua) && !v.empty()) ua += "/v" + v;
  return AppendUaTag(AppendPlatformToken(ua), extraTag);
}

std::string buildDefaultWorkflowSubscriptionUserAgent(const std::string& version, const std::string& extraTag) {
  const std::string name = ui::Lower(ui::Trim(kSubscriptionUaName));
  if (name.empty()) return AppendUaTag(kPlatform, extraTag);
  const std::string v = ui::Trim(version);
  const std::string first = v.empty() ? name : name + "/v" + v;
  return AppendUaTag(first + " vorta-verge " + kPlatform, extraTag);
}

std::string resolveSubscriptionUserAgent(const std::string& version, const std::optional<std::string>& remote,
                                         const std::string& extraTag) {
  if (remote && !ui::Trim(*remote).empty()) return buildOssSubscriptionUserAgent(version, *remote, extraTag);
  return buildDefaultWorkflowSubscriptionUserAgent(version, extraTag);
}

}  // namespace zelk::app
