/*
 * Converts tunnel modes and IP prefixes between text and value. Both UnmarshalText functions write
 * their target only after the text has been accepted, so a failed read leaves the old value in
 * place.
 */
#include "kernel/config/values.h"

#include <algorithm>
#include <cctype>

namespace zelk::config {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string_view String(TunnelMode mode) {
  switch (mode) {
    case TunnelMode::Global:
      return "global";
    case TunnelMode::Rule:
      return "rule";
    case TunnelMode::Direct:
      return "direct";
  }
  // Reached when the number held by the enum matches none of the three modes, for example after a
  // cast.
  return "unknown";
}

Result<void> UnmarshalText(TunnelMode& target, std::string_view text) {
  std::string name = Lower(text);
  if (name == "global") {
    target = TunnelMode::Global;
  } else if (name == "rule") {
    target = TunnelMode::Rule;
  } else if (name == "direct") {
    target = TunnelMode::Direct;
  } else {
    return Fail(Error("invalid mode", ErrorKind::kInvalidArgument));
  }
  return {};
}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(Error(fmt::format("invalid IP prefix \"{}\": {}", text, why), ErrorKind::kInvalidArgument));
  };
  // Cuts at the last slash, so any earlier one stays in the address part and makes it invalid.
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad("no '/'");
  std::string_view addr_text = text.substr(0, slash);
  std::string_view bits_text = text.substr(slash + 1);
  // Has to come before the address parse, because make_address accepts a scoped IPv6 address such
  // as fe80::1%1.
  if (addr_text.find('%') != std::string_view::npos) {
    return bad("IPv6 zones cannot be present in a prefix");
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(addr_text), ec);
  if (ec) return bad("bad address");
  // Decimal digits only; "0" is the only length that may start with a zero.
  if (bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (bits_text.size() > 1 && bits_text[0] == '0')) {
    return bad("bad bits");
  }
  // At most three digits get this far, so the value cannot exceed 999 and the int cannot overflow.
  int bits = 0;
  for (char c : bits_text) bits = bits * 10 + (c - '0');
  // The limit follows the family: 33 is refused for IPv4 but accepted for IPv6.
  if (bits > (addr.is_v4() ? 32 : 128)) return bad("prefix length out of range");
  return IPPrefix{addr, bits};
}

Result<void> IPPrefix::UnmarshalText(std::string_view text) {
  auto p = Parse(text);
  if (!p) return Fail(p.error());
  *this = *p;
  return {};
}

std::string IPPrefix::String() const { return fmt::format("{}/{}", Addr.to_string(), Bits); }

}  // namespace zelk::config
