/*
 * Formats, parses and rewrites the endpoints of a connection record and writes the record as JSON.
 * Texts share one address formatter; a host name takes precedence over the destination address,
 * and "<nil>" stands in when both are absent. The setters work the other way: a host:port text is
 * split first, and fields change only once that has succeeded, with mapped IPv6 addresses stored
 * as plain IPv4. The direct JSON text and the JSON document value both draw on one walk over the
 * fields, so a key added there reaches both.
 */
#include "kernel/api/metadata.h"

#include <net/if.h>

#include <array>
#include <charconv>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kernel/api/metadata_json.h"
#include "kernel/api/version.h"
#include "kernel/common/jsontext/json_text.h"

namespace zelk::api {
namespace {

// The zone of a scoped IPv6 address: the interface name when the index names one, else the
// index in decimal.
std::string ZoneText(unsigned long scope) {
  if (scope == 0) return {};
  char name[IF_NAMESIZE] = {};
  // The range check comes before the cast, which would otherwise cut a wide scope down to the
  // index of an unrelated interface.
  if (scope <= 0xffffffffUL && if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
    return name;
  }
  return std::to_string(scope);
}

// RFC 5952: lower-case hexadecimal without leading zeros, the longest run (the first of equal
// runs) of two or more zero groups written as "::", IPv4-mapped addresses in mixed notation.
std::string FormatV6(const boost::asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  if (a.is_v4_mapped()) {
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  std::array<unsigned, 8> w{};
  for (size_t i = 0; i < 8; ++i) w[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: in 2001:db8:0:0:1:0:0:1 the run at group 2
    // wins and the one at group 5, also two long, is ignored.
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A lone zero group is printed as 0, so 2001:db8:0:1:1:1:1:1 is not shortened.
  if (bestLen < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment takes the last step: a run of two at group 2 sets i to 3, and
      // printing resumes at group 4.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

// Applies a zone text to an IPv6 address that has no scope yet.
netio::IPAddr WithZone(const netio::IPAddr& ip, const std::string& zone) {
  if (zone.empty() || !ip.is_v6() || ip.to_v6().scope_id() != 0) return ip;
  auto v6 = ip.to_v6();
  unsigned long scope = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
  // Only a zone that is a number from end to end is used as an index; something like "eth0" is
  // looked up as an interface name, which gives 0 when there is none.
  if (ec != std::errc() || p != zone.data() + zone.size()) scope = if_nametoindex(zone.c_str());
  if (scope == 0 || scope > 0xffffffffUL) return ip;
  v6.scope_id(static_cast<unsigned>(scope));
  return v6;
}

std::string HostText(const Metadata& m) {
  if (!m.Host.empty()) return m.Host;
  if (m.DstIP) return IPString(m.DstIP);
  return "<nil>";
}

// A port as an unsigned decimal of at most 16 bits; anything else reads as 0.
uint16_t ParsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "web" and "80x" give 0, and "70000" parses but exceeds 65535
  // and gives 0 too.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 0xffff) return 0;
  return static_cast<uint16_t>(v);
}

// The tracker's 25 keys in their order, each handed to put(key, value); a value is text, a
// number or a list of geo codes (absent: null).
template <class Put>
void EachField(const Metadata& m, Put&& put) {
  put("network", String(m.NetWork));
  put("type", String(m.Type));
  put("sourceIP", IPString(m.SrcIP));
  put("destinationIP", IPString(m.DstIP));
  put("sourceGeoIP", m.SrcGeoIP);
  put("destinationGeoIP", m.DstGeoIP);
  put("sourceIPASN", m.SrcIPASN);
  put("destinationIPASN", m.DstIPASN);
  put("sourcePort", std::to_string(m.SrcPort));
  put("destinationPort", std::to_string(m.DstPort));
  put("inboundIP", IPString(m.InIP));
  put("inboundPort", std::to_string(m.InPort));
  put("inboundName", m.InName);
  put("inboundUser", m.InUser);
  put("rematchName", m.RematchName);
  put("host", m.Host);
  put("dnsMode", String(m.DNSMode));
  put("uid", m.Uid);
  put("process", m.Process);
  put("processPath", m.ProcessPath);
  put("specialProxy", m.SpecialProxy);
  put("specialRules", m.SpecialRules);
  put("remoteDestination", m.RemoteDst);
  put("dscp", m.DSCP);
  put("sniffHost", m.SniffHost);
}

using GeoCodes = std::optional<std::vector<std::string>>;

template <class J>
void FillJSON(J& j, const Metadata& m) {
  j = J::object();
  EachField(m, [&]<class V>(const char* key, const V& value) {
    // An absent list becomes null but an empty one stays [], so a list never filled can be told
    // from one without codes.
    if constexpr (std::is_same_v<V, GeoCodes>) {
      j[key] = value ? J(*value) : J(nullptr);
    } else if constexpr (std::is_same_v<V, std::string_view>) {
      j[key] = std::string(value);
    } else {
      j[key] = value;
    }
  });
}

}  // namespace

std::string IPString(const IP& ip) {
  if (!ip) return {};
  if (ip->is_v4()) return ip->to_v4().to_string();
  auto v6 = ip->to_v6();
  std::string out = FormatV6(v6);
  if (auto zone = ZoneText(v6.scope_id()); !zone.empty()) out += "%" + zone;
  return out;
}

bool Is4In6(const netio::IPAddr& ip) { return ip.is_v6() && ip.to_v6().is_v4_mapped(); }

netio::IPAddr Unmap(const netio::IPAddr& ip) {
  // The check comes first because the mapped conversion throws for any other IPv6 address.
  if (Is4In6(ip)) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

std::string Chain::String() const {
  if (empty()) return {};
  if (size() == 1) return front();
  return fmt::format("{}[{}]", back(), front());
}

std::string Chain::Last() const { return empty() ? std::string() : front(); }

std::string Metadata::RemoteAddress() const { return netio::JoinHostPort(HostText(*this), DstPort); }

std::string Metadata::SourceAddress() const {
  return netio::JoinHostPort(SrcIP ? IPString(SrcIP) : std::string("invalid IP"), SrcPort);
}

api::AddrPort Metadata::SourceAddrPort() const { return {SrcIP ? IP(Unmap(*SrcIP)) : std::nullopt, SrcPort}; }

std::string Metadata::SourceDetail() const {
  if (Type == api::Type::Inner) return std::string(api::Name);
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", SourceAddress(), Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", SourceAddress(), Uid);
  if (!Process.empty()) return fmt::format("{}({})", SourceAddress(), Process);
  return SourceAddress();
}

bool Metadata::SourceValid() const { return SrcPort != 0 && SrcIP.has_value(); }

api::AddrType Metadata::AddrType() const {
  if (!Host.empty() || !DstIP) return api::AddrType::DomainName;
  return DstIP->is_v4() ? api::AddrType::IPv4 : api::AddrType::IPv6;
}

MetadataPtr Metadata::Pure() {
  if ((DNSMode == api::DNSMode::RedirHost || DNSMode == api::DNSMode::Hosts) && DstIP) {
    auto copy = std::make_shared<Metadata>(*this);
    copy->Host.clear();
    return copy;
  }
  // The lock fails for a record that no shared pointer owns, such as one on the stack; only then
  // is a copy needed.
  if (auto self = weak_from_this().lock()) return self;
  return std::make_shared<Metadata>(*this);
}

MetadataPtr Metadata::Clone() const { return std::make_shared<Metadata>(*this); }

api::AddrPort Metadata::AddrPort() const { return {DstIP ? IP(Unmap(*DstIP)) : std::nullopt, DstPort}; }

std::optional<netio::Addr> Metadata::UDPAddr() const {
  if (NetWork != api::NetWork::UDP || !DstIP) return std::nullopt;
  auto ip = Unmap(*DstIP);
  std::string zone = ip.is_v6() ? ZoneText(ip.to_v6().scope_id()) : std::string();
  return netio::Addr::FromIP("udp", ip, DstPort, std::move(zone));
}

std::string Metadata::String() const { return HostText(*this); }

Result<void> Metadata::SetRemoteAddr(const netio::Addr& addr) {
  if (addr == netio::Addr{}) return {};
  if (addr.port != 0) {
    DstPort = addr.port;
    if (addr.ip) {
      // The zone is applied before unmapping, as only an IPv6 address can carry it. Host is left
      // as it is, so a name set earlier still leads in RemoteAddress.
      DstIP = Unmap(WithZone(*addr.ip, addr.zone));
      return {};
    }
    if (!addr.fqdn.empty()) {
      Host = addr.fqdn;
      return {};
    }
  }
  // Reached for port 0 or when neither an IP nor a name is given. Here an IP text also clears
  // Host, unlike the branch above.
  return SetRemoteAddress(addr.String());
}

Result<void> Metadata::SetRemoteAddress(std::string_view rawAddress) {
  auto hp = SplitHostPort(rawAddress);
  if (!hp) return Fail(hp.error());
  auto& [host, port] = *hp;
  // A NUL would end the text early for the address parser: such a host is a name.
  auto ip = host.find('\0') == std::string::npos ? netio::ParseIP(host) : std::nullopt;
  if (ip) {
    // Host must go, since a leftover name would hide the new address in RemoteAddress and
    // AddrType.
    Host.clear();
    DstIP = Unmap(*ip);
  } else {
    Host = host;
    DstIP.reset();
  }
  DstPort = ParsePort(port);
  return {};
}

// Host, SniffHost and the inbound fields stay put, so a host name still counts as destination
// after the exchange.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

std::string Metadata::MarshalJSON() const {
  std::string out;
  AppendJSON(out, *this);
  return out;
}

void AppendJSON(std::string& out, const Metadata& m) {
  jsontext::Object o(out);
  EachField(m, [&]<class V>(const char* key, const V& value) {
    if constexpr (std::is_same_v<V, GeoCodes>) {
      if (value) {
        o.Put(key, *value);
      } else {
        o.PutNull(key);
      }
    } else {
      o.Put(key, value);
    }
  });
  o.End();
}

void to_json(nlohmann::json& j, const Metadata& m) { FillJSON(j, m); }
void to_json(nlohmann::ordered_json& j, const Metadata& m) { FillJSON(j, m); }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    if (hostport.empty()) return Fail(Error(std::string(why), ErrorKind::kInvalidArgument));
    return Fail(Error(fmt::format("address {}: {}", hostport, why), ErrorKind::kInvalidArgument));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);

  std::string_view host;
  size_t noOpen = 0, noClose = 0;  // brackets may not appear from these positions on
  if (hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail(kMissingPort);
    // In "[::1]:80:1" the bracket closes at 4 but the last colon is at 8: the colon at 5 means too
    // many colons, while the x in "[::1]x:80" means the port is missing.
    if (close + 1 != colon) return fail(hostport[close + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, close - 1);
    // The search for stray brackets starts behind the pair already accepted, so "[[::1]:80" still
    // fails on its second '['.
    noOpen = 1;
    noClose = close + 1;
  } else {
    host = hostport.substr(0, colon);
    // Without brackets "::1:80" could be split in several ways, so it is refused.
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', noOpen) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', noClose) != std::string_view::npos) return fail("unexpected ']' in address");
  // The parts are copied, so they outlive the input. The port may be empty, as in "host:", which
  // SetRemoteAddress turns into 0.
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

}  // namespace zelk::api
