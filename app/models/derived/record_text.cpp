/*
 * Holds the text helpers that need no template, apart from the header that declares them.
 */
#include "app/models/derived/record_text.h"

#include <cstdio>

namespace zelk::app::detail {

std::string NumberText(double v) {
  char buf[32];
  // Gives six significant digits without trailing zeros: 320.5 stays "320.5", 1234567 becomes
  // "1.23457e+06".
  std::snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

std::string IpInfoText(const IpInfo& v) { return "IpInfo(ip: " + v.ip + ", countryCode: " + v.countryCode + ")"; }

std::string LinkText(const ProfileRuleLink& v) {
  return "ProfileRuleLink(profileId: " + TextOf(v.profileId) + ", ruleId: " + TextOf(v.ruleId) +
         ", scene: " + TextOf(v.scene) + ", order: " + TextOf(v.order) + ")";
}

}  // namespace zelk::app::detail
