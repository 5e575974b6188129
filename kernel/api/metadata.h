// The record of one proxied connection or UDP session, from the inbound that accepts it to the
// tracker that closes it. Inbounds fill it, the tunnel completes and rewrites it, rules read it,
// dialers take their destination from it and the tracker serialises it for the UI. One record
// is shared by pointer (MetadataPtr) and has no lock of its own; code that must not disturb the
// shared record works on a copy (Clone, Pure).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kernel/api/enums.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::api {

// An IP address that may be absent. IPv6 zones are kept as the address's scope id.
using IP = std::optional<netio::IPAddr>;

// The address's standard text: dotted IPv4; RFC 5952 IPv6 (an IPv4-mapped address keeps its
// mapped form) with "%zone" appended when it has one; "" when absent.
std::string IPString(const IP& ip);
// An IPv4-mapped IPv6 address as plain IPv4; any other address unchanged.
netio::IPAddr Unmap(const netio::IPAddr& ip);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool Is4In6(const netio::IPAddr& ip);

// An address and a port; the address part may be absent.
struct AddrPort {
  IP Addr;
  uint16_t Port = 0;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// The adapters a connection went through: first the one that really dialled, then each group
// or wrapper on the way back out, so the adapter the rule chose comes last.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "" for an empty chain, the element for one, else "last[first]" (e.g. "Proxy[HK-01]").
  std::string String() const;
  // The adapter that really dialled (the first element); "" when empty.
  std::string Last() const;
};

struct Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;

struct Metadata : std::enable_shared_from_this<Metadata> {
  api::NetWork NetWork = api::NetWork::TCP;
  api::Type Type = api::Type::HTTP;
  IP SrcIP;
  IP DstIP;
  // Country codes found by a geo-IP lookup; absent while never filled.
  std::optional<std::vector<std::string>> SrcGeoIP;
  std::optional<std::vector<std::string>> DstGeoIP;
  // "<AS number> <organisation>", filled by an ASN lookup.
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  IP InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  // The rematch outbound through which the connection is being matched again.
  std::string RematchName;
  // Destination host name; empty when the destination is an address only.
  std::string Host;
  api::DNSMode DNSMode = api::DNSMode::Normal;
  // User id of the owning local process; 0 means unknown.
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  // A proxy that serves the connection without rule matching.
  std::string SpecialProxy;
  // The sub-rule set to match with instead of the main rules.
  std::string SpecialRules;
  // The destination as the outbound connection reports it.
  std::string RemoteDst;
  uint8_t DSCP = 0;
  // The addresses exactly as the inbound received them; never serialised.
  std::optional<netio::Addr> RawSrcAddr;
  std::optional<netio::Addr> RawDstAddr;
  // Host name found by sniffing the first bytes.
  std::string SniffHost;

  // "host:port" of the destination: Host, else the DstIP text, else "<nil>"; hosts with a
  // colon are bracketed.
  std::string RemoteAddress() const;
  // "ip:port" of the source; an absent SrcIP prints as "invalid IP".
  std::string SourceAddress() const;
  // SrcIP (unmapped) and SrcPort.
  api::AddrPort SourceAddrPort() const;
  // The source with the owning process, e.g. "192.168.1.5:51514(curl, uid=1000)"; the kernel's
  // name for its own connections.
  std::string SourceDetail() const;
  bool SourceValid() const;
  api::AddrType AddrType() const;
  bool Resolved() const { return DstIP.has_value(); }
  // The host that host-name rules match: SniffHost when set, else Host.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // For redir-host and hosts modes with a known address: a copy without Host, so that the
  // outbound dials the mapped address. Otherwise this record itself (a record that is not
  // held by a MetadataPtr gets a copy).
  MetadataPtr Pure();
  // A new record with every field copied.
  MetadataPtr Clone() const;
  // DstIP (unmapped) and DstPort.
  api::AddrPort AddrPort() const;
  // The UDP destination address; none unless NetWork is udp and DstIP is present.
  std::optional<netio::Addr> UDPAddr() const;
  // Host, else the DstIP text, else "<nil>".
  std::string String() const;
  bool Valid() const { return !Host.empty() || DstIP.has_value(); }

  // Sets the destination from an address value: its IP (or domain name) and port, falling
  // back to its text. The default (absent) address changes nothing.
  Result<void> SetRemoteAddr(const netio::Addr& addr);
  // Sets the destination from "host:port" / "[v6]:port". A malformed text fails and changes
  // nothing; a port that does not parse becomes 0.
  Result<void> SetRemoteAddress(std::string_view rawAddress);

  // Exchanges source and destination address, port, ASN and geo codes.
  void SwapSrcDst();

  // The JSON object of the connection tracker, 25 keys in fixed order. Texts that are not
  // valid UTF-8 (a sniffed host, a process name) are written with U+FFFD replacements.
  std::string MarshalJSON() const;
};

// The same object as a JSON value (ordered_json keeps the key order). Whoever dumps it must
// pass nlohmann::json::error_handler_t::replace: texts come from the network.
void to_json(nlohmann::json& j, const Metadata& m);
void to_json(nlohmann::ordered_json& j, const Metadata& m);

// Go-style host/port split: "host:port" with no other colon, or "[host]:port". The error
// reads "address <text>: <reason>".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace zelk::api
