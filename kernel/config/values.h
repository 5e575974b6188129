// Value forms of the configuration document that have no home elsewhere yet: the tunnel mode and
// IP prefixes ("address/length").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "kernel/common/errors/error.h"

namespace zelk::config {

// How the tunnel picks a proxy: everything through GLOBAL, by the rules, or everything direct.
enum class TunnelMode : std::int32_t {
  Global = 0,
  Rule = 1,
  Direct = 2,
};

// "global", "rule", "direct"; "unknown" for a value outside the table.
std::string_view String(TunnelMode mode);
inline std::string MarshalText(TunnelMode mode) { return std::string(String(mode)); }
// The text is lower-cased first; any other name fails with "invalid mode" and leaves the target.
Result<void> UnmarshalText(TunnelMode& target, std::string_view text);

// An IP address with a prefix length. The address is kept as written (not masked), so the text
// form gives back what the document said: "198.18.0.1/16".
struct IPPrefix {
  boost::asio::ip::address Addr;
  int Bits = 0;

  // "address/length": an IPv4 or IPv6 address without zone, a decimal length within the
  // family's width, no sign and no leading zeros.
  static Result<IPPrefix> Parse(std::string_view text);
  Result<void> UnmarshalText(std::string_view text);
  std::string MarshalText() const { return String(); }
  std::string String() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

}  // namespace zelk::config
