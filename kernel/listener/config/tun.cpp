/*
 * Holds the operations on the TUN settings record: sorting its lists, comparing two records,
 * writing one as JSON, and turning configuration texts into ranges, hardware addresses and DNS
 * hijack addresses. Equal compares lists position by position and does not sort them itself, so
 * records that differ only in the order of their entries match only after Sort has run on both.
 * The parsers stop at the first bad entry and return an error that names the context, never a
 * partial list. The JSON output leaves out many settings that are empty or zero, while a few basic
 * ones are written whatever their value.
 */
#include "kernel/listener/config/tun.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kernel/api/metadata.h"
#include "kernel/common/structure/scalar.h"

namespace zelk::listener::config {
namespace {

// IPv4 first, then shorter prefixes, then by address.
bool PrefixLess(const Prefix& a, const Prefix& b) {
  return std::make_tuple(a.Addr.is_v6(), a.Bits, a.Addr) < std::make_tuple(b.Addr.is_v6(), b.Bits, b.Addr);
}

// Uses the element's own order. For a list of prefixes the plain overload below is chosen over
// this template, which brings in PrefixLess.
template <class T>
void SortList(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
}
// The order is total (equal keys are equal prefixes), so a plain sort is stable enough.
void SortList(std::vector<Prefix>& v) { std::sort(v.begin(), v.end(), PrefixLess); }

// "context: cause", the cause kept attached.
Error Wrapped(std::string_view context, Error cause) {
  // The text is built first because the next line moves the cause away.
  auto text = fmt::format("{}: {}", context, cause.Message());
  return Error::Wrap(std::move(text), std::move(cause));
}

bool SameAddr(const netio::IPAddr& a, const netio::IPAddr& b) {
  // Zones take part: asio compares IPv6 scope ids.
  return a == b;
}
bool SamePrefixes(const std::vector<Prefix>& a, const std::vector<Prefix>& b) {
  // The length check also keeps the index below within both lists.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!SameAddr(a[i].Addr, b[i].Addr) || a[i].Bits != b[i].Bits) return false;
  return true;
}

Result<uint32_t> ParseBound(std::string_view text) {
  auto v = structure::ParseIntText(text, 32, false);
  if (!v) return Fail(v.error());
  return static_cast<uint32_t>(*v);
}

// Appends to the list it is given, so ranges already in it stay in front. The first colon splits
// the item: "1000:2000" gives the bounds 1000 and 2000. The colon checks come before the number
// parsing so that a missing part gets a message of its own.
Result<std::vector<Range>> ParseRangeItems(std::vector<Range> out, const std::vector<std::string>& items,
                                           std::string_view context, uint64_t max) {
  for (const auto& item : items) {
    auto fail = [&](Error e) { return Fail(Wrapped(context, std::move(e))); };
    const auto colon = item.find(':');
    if (colon == std::string::npos) return fail(Error("missing ':' in range: " + item));
    if (colon == 0) return fail(Error("missing range start: " + item));
    if (colon == item.size() - 1) return fail(Error("missing range end: " + item));
    auto start = ParseBound(std::string_view(item).substr(0, colon));
    if (!start) return fail(Wrapped("parse range start", start.error()));
    auto end = ParseBound(std::string_view(item).substr(colon + 1));
    if (!end) return fail(Wrapped("parse range end", end.error()));
    // Port bounds must fit a port.
    if (*start > max) return fail(Error("parse range start: value out of range"));
    // For ports max is 65535, so a bound of 70000 is refused here; for 32-bit values max is the
    // largest uint32_t, which no bound can exceed.
    if (*end > max) return fail(Error("parse range end: value out of range"));
    out.push_back({*start, *end});
  }
  return out;
}

// Takes both letter cases; -1 marks a character that is no hex digit, which ParseMAC tests for.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty list gets no key at all, rather than an empty array.
template <class T>
void PutList(nlohmann::json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}
void PutList(nlohmann::json& j, const char* key, const std::vector<Prefix>& v) {
  if (v.empty()) return;
  auto a = nlohmann::json::array();
  // Prefixes are written in their text form, so they need this overload instead of the direct
  // assignment above.
  for (const auto& p : v) a.push_back(p.String());
  j[key] = a;
}
template <class T>
void Put(nlohmann::json& j, const char* key, const T& v) {
  // Leaves out a value equal to its type's default, such as 0 or false. A reader of the JSON
  // therefore has to take a missing key as the default.
  if (v != T{}) j[key] = v;
}

}  // namespace

// Reorders the lists in place, so the order in which the configuration gave the entries is lost.
// Prefix lists follow PrefixLess, the others the natural order of their elements.
void Tun::Sort() {
  SortList(DNSHijack);
  SortList(Inet4Address);
  SortList(Inet6Address);
  SortList(RouteAddress);
  SortList(RouteAddressSet);
  SortList(RouteExcludeAddress);
  SortList(RouteExcludeAddressSet);
  SortList(IncludeInterface);
  SortList(ExcludeInterface);
  SortList(IncludeUID);
  SortList(IncludeUIDRange);
  SortList(ExcludeUID);
  SortList(ExcludeUIDRange);
  SortList(IncludeAndroidUser);
  SortList(IncludePackage);
  SortList(ExcludePackage);
  SortList(IncludeMACAddress);
  SortList(ExcludeMACAddress);
  SortList(Inet4RouteAddress);
  SortList(Inet6RouteAddress);
  SortList(Inet4RouteExcludeAddress);
  SortList(Inet6RouteExcludeAddress);
}

// Prefix lists go through SamePrefixes, which compares address and length; the other lists use
// their own equality. Both depend on the order of the entries.
bool Tun::Equal(const Tun& o) const {
  return Enable == o.Enable && Device == o.Device && Stack == o.Stack && DNSHijack == o.DNSHijack &&
         AutoRoute == o.AutoRoute && AutoDetectInterface == o.AutoDetectInterface && MTU == o.MTU && GSO == o.GSO &&
         GSOMaxSize == o.GSOMaxSize && SamePrefixes(Inet4Address, o.Inet4Address) &&
         SamePrefixes(Inet6Address, o.Inet6Address) && IPRoute2TableIndex == o.IPRoute2TableIndex &&
         IPRoute2RuleIndex == o.IPRoute2RuleIndex && AutoRedirect == o.AutoRedirect &&
         AutoRedirectInputMark == o.AutoRedirectInputMark && AutoRedirectOutputMark == o.AutoRedirectOutputMark &&
         AutoRedirectIPRoute2FallbackRuleIndex == o.AutoRedirectIPRoute2FallbackRuleIndex &&
         StrictRoute == o.StrictRoute && SamePrefixes(RouteAddress, o.RouteAddress) &&
         RouteAddressSet == o.RouteAddressSet && SamePrefixes(RouteExcludeAddress, o.RouteExcludeAddress) &&
         RouteExcludeAddressSet == o.RouteExcludeAddressSet && IncludeInterface == o.IncludeInterface &&
         ExcludeInterface == o.ExcludeInterface && IncludeUID == o.IncludeUID && IncludeUIDRange == o.IncludeUIDRange &&
         ExcludeUID == o.ExcludeUID && ExcludeUIDRange == o.ExcludeUIDRange &&
         IncludeAndroidUser == o.IncludeAndroidUser && IncludePackage == o.IncludePackage &&
         ExcludePackage == o.ExcludePackage && IncludeMACAddress == o.IncludeMACAddress &&
         ExcludeMACAddress == o.ExcludeMACAddress && EndpointIndependentNat == o.EndpointIndependentNat &&
         UDPTimeout == o.UDPTimeout && ICMPTimeout == o.ICMPTimeout &&
         DisableICMPForwarding == o.DisableICMPForwarding && FileDescriptor == o.FileDescriptor &&
         SamePrefixes(Inet4RouteAddress, o.Inet4RouteAddress) && SamePrefixes(Inet6RouteAddress, o.Inet6RouteAddress) &&
         SamePrefixes(Inet4RouteExcludeAddress, o.Inet4RouteExcludeAddress) &&
         SamePrefixes(Inet6RouteExcludeAddress, o.Inet6RouteExcludeAddress) && RecvMsgX == o.RecvMsgX &&
         SendMsgX == o.SendMsgX && ProcessorsPerChannel == o.ProcessorsPerChannel;
}

void to_json(nlohmann::json& j, const Tun& t) {
  // Replaces whatever the value held before, so no old keys survive.
  j = nlohmann::json::object();
  j["enable"] = t.Enable;
  j["device"] = t.Device;
  // Any stack other than System and Mixed is written as "gVisor".
  j["stack"] = t.Stack == api::TUNStack::System ? "System" : t.Stack == api::TUNStack::Mixed ? "Mixed" : "gVisor";
  j["dns-hijack"] = t.DNSHijack;
  j["auto-route"] = t.AutoRoute;
  j["auto-detect-interface"] = t.AutoDetectInterface;
  Put(j, "mtu", t.MTU);
  Put(j, "gso", t.GSO);
  Put(j, "gso-max-size", t.GSOMaxSize);
  PutList(j, "inet4-address", t.Inet4Address);
  PutList(j, "inet6-address", t.Inet6Address);
  Put(j, "iproute2-table-index", t.IPRoute2TableIndex);
  Put(j, "iproute2-rule-index", t.IPRoute2RuleIndex);
  Put(j, "auto-redirect", t.AutoRedirect);
  Put(j, "auto-redirect-input-mark", t.AutoRedirectInputMark);
  Put(j, "auto-redirect-output-mark", t.AutoRedirectOutputMark);
  Put(j, "auto-redirect-iproute2-fallback-rule-index", t.AutoRedirectIPRoute2FallbackRuleIndex);
  // Built by hand because the addresses have to become texts; as with PutList, an empty list
  // leaves no key.
  if (!t.LoopbackAddress.empty()) {
    auto a = nlohmann::json::array();
    for (const auto& ip : t.LoopbackAddress) a.push_back(api::IPString(ip));
    j["loopback-address"] = a;
  }
  Put(j, "strict-route", t.StrictRoute);
  PutList(j, "route-address", t.RouteAddress);
  PutList(j, "route-address-set", t.RouteAddressSet);
  PutList(j, "route-exclude-address", t.RouteExcludeAddress);
  PutList(j, "route-exclude-address-set", t.RouteExcludeAddressSet);
  PutList(j, "include-interface", t.IncludeInterface);
  PutList(j, "exclude-interface", t.ExcludeInterface);
  PutList(j, "include-uid", t.IncludeUID);
  PutList(j, "include-uid-range", t.IncludeUIDRange);
  PutList(j, "exclude-uid", t.ExcludeUID);
  PutList(j, "exclude-uid-range", t.ExcludeUIDRange);
  PutList(j, "exclude-src-port", t.ExcludeSrcPort);
  PutList(j, "exclude-src-port-range", t.ExcludeSrcPortRange);
  PutList(j, "exclude-dst-port", t.ExcludeDstPort);
  PutList(j, "exclude-dst-port-range", t.ExcludeDstPortRange);
  PutList(j, "include-android-user", t.IncludeAndroidUser);
  PutList(j, "include-package", t.IncludePackage);
  PutList(j, "exclude-package", t.ExcludePackage);
  PutList(j, "include-mac-address", t.IncludeMACAddress);
  PutList(j, "exclude-mac-address", t.ExcludeMACAddress);
  Put(j, "endpoint-independent-nat", t.EndpointIndependentNat);
  Put(j, "udp-timeout", t.UDPTimeout);
  Put(j, "icmp-timeout", t.ICMPTimeout);
  Put(j, "disable-icmp-forwarding", t.DisableICMPForwarding);
  // Assigned directly, so the key is present even when the value is 0.
  j["file-descriptor"] = t.FileDescriptor;
  PutList(j, "inet4-route-address", t.Inet4RouteAddress);
  PutList(j, "inet6-route-address", t.Inet6RouteAddress);
  PutList(j, "inet4-route-exclude-address", t.Inet4RouteExcludeAddress);
  PutList(j, "inet6-route-exclude-address", t.Inet6RouteExcludeAddress);
  Put(j, "recvmsgx", t.RecvMsgX);
  Put(j, "sendmsgx", t.SendMsgX);
  Put(j, "processors-per-channel", t.ProcessorsPerChannel);
}

// Each single value becomes a range of one, so 1000 turns into 1000 to 1000, and the singles come
// before the parsed items.
Result<std::vector<Range>> ParseRanges(const std::vector<uint32_t>& singles, const std::vector<std::string>& items,
                                       std::string_view context) {
  std::vector<Range> out;
  for (auto v : singles) out.push_back({v, v});
  return ParseRangeItems(std::move(out), items, context, UINT32_MAX);
}

// The port form: it differs from the 32-bit one only in the upper limit, 65535.
Result<std::vector<Range>> ParseRanges(const std::vector<uint16_t>& singles, const std::vector<std::string>& items,
                                       std::string_view context) {
  std::vector<Range> out;
  for (auto v : singles) out.push_back({v, v});
  return ParseRangeItems(std::move(out), items, context, UINT16_MAX);
}

// Accepts groups of four hex digits joined by dots, or pairs joined by colons or dashes. The form
// is chosen by the first separator, and the length test of 14 comes first so that reading s[2] or
// s[4] stays within the text.
Result<std::vector<uint8_t>> ParseMAC(std::string_view s) {
  auto bad = [&] { return Fail(Error(fmt::format("address {}: invalid MAC address", s))); };
  std::vector<uint8_t> out;
  if (s.size() >= 14 && s[4] == '.') {
    // xxxx.xxxx.xxxx
    if ((s.size() + 1) % 5 != 0) return bad();
    // The length test above ensures that the last group is complete. For "0011.2233.4455" it is 14
    // + 1 = 15, a multiple of 5, so groups start at 0, 5 and 10; the last has no separator to
    // check, and six bytes result.
    for (size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return bad();
      for (size_t k = 0; k < 4; k += 2) {
        int hi = HexDigit(s[i + k]), lo = HexDigit(s[i + k + 1]);
        if (hi < 0 || lo < 0) return bad();
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
    }
  } else if (s.size() >= 14 && (s[2] == ':' || s[2] == '-')) {
    // xx:xx:... or xx-xx-...
    if ((s.size() + 1) % 3 != 0) return bad();
    const char sep = s[2];
    for (size_t i = 0; i < s.size(); i += 3) {
      // Each later separator must equal the first, so a mix of colons and dashes is refused.
      if (i + 2 < s.size() && s[i + 2] != sep) return bad();
      int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return bad();
      // The first digit fills the upper four bits: "ab" gives 10 * 16 + 11 = 171.
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  } else {
    return bad();
  }
  // The loops accept any number of groups, so the byte count is checked here: "00:11:22:33:44" is
  // well formed but gives only 5 bytes and fails.
  if (out.size() != 6 && out.size() != 8 && out.size() != 20) return bad();
  return out;
}

// Keeps the order of the items; an empty input gives an empty list, and one bad address fails the
// whole call.
Result<std::vector<std::vector<uint8_t>>> ParseHardwareAddrs(const std::vector<std::string>& items,
                                                             std::string_view context) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& item : items) {
    auto mac = ParseMAC(item);
    if (!mac) return Fail(Wrapped(context, mac.error()));
    out.push_back(std::move(*mac));
  }
  return out;
}

Result<std::vector<HijackAddr>> ParseDNSHijack(const std::vector<std::string>& entries) {
  std::vector<HijackAddr> out;
  for (std::string entry : entries) {
    if (auto p = entry.find("://"); p != std::string::npos) entry.erase(0, p + 3);
    if (auto p = entry.find("any"); p != std::string::npos) entry.replace(p, 3, "0.0.0.0");
    auto fail = [](Error e) { return Fail(Wrapped("parse dns-hijack url error", std::move(e))); };
    auto hp = api::SplitHostPort(entry);
    if (!hp) return fail(hp.error());
    auto ip = netio::ParseIP(hp->first);
    if (!ip) return fail(Error(fmt::format("ParseAddr(\"{}\"): unable to parse IP", hp->first)));
    auto port = structure::ParseIntText(hp->second, 16, false);
    // The first character must be a digit, so a sign as in "+53" is refused whatever the number
    // parser accepts. The test for an empty text comes before the one that reads its first
    // character.
    if (!port || hp->second.empty() || hp->second[0] < '0' || hp->second[0] > '9')
      return fail(Error(fmt::format("invalid port \"{}\" parsing \"{}\"", hp->second, entry)));
    out.push_back({*ip, static_cast<uint16_t>(*port)});
  }
  return out;
}

}  // namespace zelk::listener::config
