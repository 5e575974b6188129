/*
 * Brings the two ip-stack settings to lower case and checks them against fixed lists; normalize
 * has to run before validate, whose comparisons are case-sensitive and which refuses an empty
 * mode.
 */
#include "kernel/adapter/outbound/wireguard/ip_stack_option.h"

#include <algorithm>
#include <cctype>

#include "kernel/common/utils/text.h"

namespace zelk::outbound::wireguard {
namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter keeps bytes above 127 from reaching std::tolower as negative
  // values, which would be undefined behaviour.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

void IPStackOption::normalize() {
  Mode = Lower(Mode);
  if (Mode.empty()) Mode = "auto";
  CongestionController = Lower(CongestionController);
}

Result<void> IPStackOption::validate() const {
  if (Mode != "auto" && Mode != "mips" && Mode != "gvisor")
    return Failf("invalid IP stack mode {}; expected auto, gvisor, or mips", utils::Quote(Mode));
  const auto& c = CongestionController;
  if (!c.empty() && c != "bbr" && c != "bbr3" && c != "reno" && c != "cubic")
    return Failf("invalid IP stack congestion controller {}; expected cubic, reno, bbr, or bbr3", utils::Quote(c));
  return {};
}

}  // namespace zelk::outbound::wireguard
