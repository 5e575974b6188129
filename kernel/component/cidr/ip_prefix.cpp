/*
 * Turns prefixes into text and back. The parser splits at the last slash, checks the address and
 * then the length, and each refusal quotes the whole input.
 */
#include "kernel/component/cidr/ip_prefix.h"

#include <fmt/format.h>

namespace zelk::cidr {

std::string IpPrefix::String() const { return fmt::format("{}/{}", Addr.to_string(), Bits); }

Result<IpPrefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Failf("invalid prefix {:?}: no '/'", text);
  const std::string_view addrText = text.substr(0, slash);
  const std::string_view bitsText = text.substr(slash + 1);
  // Has to come before ParseIP, which accepts a zone in an address such as fe80::1%eth0.
  if (addrText.find('%') != std::string_view::npos) {
    return Failf("invalid prefix {:?}: a zone is not allowed in a prefix", text);
  }
  const auto addr = netio::ParseIP(addrText);
  if (!addr) return Failf("invalid prefix {:?}: bad address {:?}", text, addrText);
  // At most three digits: every valid length has them, and the sum cannot overflow.
  if (bitsText.empty() || bitsText.size() > 3) {
    return Failf("invalid prefix {:?}: bad length {:?}", text, bitsText);
  }
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return Failf("invalid prefix {:?}: bad length {:?}", text, bitsText);
    bits = bits * 10 + (c - '0');
  }
  IpPrefix prefix{*addr, bits};
  // Three digits allow up to 999, so 129 gets this far and is refused here even for IPv6.
  if (!prefix.IsValid()) return Failf("invalid prefix {:?}: length out of range", text);
  return prefix;
}

}  // namespace zelk::cidr
