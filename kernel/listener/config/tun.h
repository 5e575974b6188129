// The TUN inbound's option record, shared by the document's `tun` section and the typed "tun"
// inbound, with the value formats the listener parses from it (user and port ranges, hardware
// addresses, DNS hijack entries) and the ordering and equality that decide whether a running
// TUN listener is kept across a configuration apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kernel/api/enums.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/iface/iface.h"
#include "kernel/listener/config/tun_fields.h"

namespace zelk::listener::config {

using Prefix = iface::Prefix;

// The listener's form: plain lists of parsed prefixes and addresses, zero defaults.
struct TunRuntimeForm : TunPlainForm {
  using Prefix = iface::Prefix;
  using Address = netio::IPAddr;
  static constexpr std::string_view kTypeName = "Tun";
};

// The keys of the `tun` section, and the device's IPv4 addresses.
struct Tun : TunFields<TunRuntimeForm> {
  std::vector<Prefix> Inet4Address;

  // Sorts the order-free lists in place (prefixes: IPv4 first, then shorter, then by address);
  // the loopback and port lists keep their order.
  void Sort();
  // Field by field, lists element by element; the loopback and port lists take no part, so a
  // change there only reloads a running listener.
  bool Equal(const Tun& other) const;
};

// The written form: the first six keys and `file-descriptor` always, the rest when not zero.
void to_json(nlohmann::json& j, const Tun& t);

// The device defaults applied to whichever record the listener is given.
inline constexpr uint32_t kDefaultMTU = 9000;
inline constexpr uint32_t kDefaultGSOMaxSize = 65536;
inline constexpr int64_t kDefaultTableIndex = 2022;
inline constexpr int64_t kDefaultRuleIndex = 9000;
inline constexpr uint32_t kDefaultInputMark = 8227;
inline constexpr uint32_t kDefaultOutputMark = 8228;
inline constexpr int64_t kDefaultFallbackRuleIndex = 32768;
inline constexpr int64_t kDefaultUDPTimeoutSeconds = 300;
inline constexpr int64_t kDefaultICMPTimeoutSeconds = 10;

struct Range {
  uint32_t Start = 0;
  uint32_t End = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// The single values as one-value ranges, then each "start:end" item; errors carry `context`
// ("parse include_uid_range", ...).
Result<std::vector<Range>> ParseRanges(const std::vector<uint32_t>& singles, const std::vector<std::string>& items,
                                       std::string_view context);
Result<std::vector<Range>> ParseRanges(const std::vector<uint16_t>& singles, const std::vector<std::string>& items,
                                       std::string_view context);

// Colon, hyphen or dotted hardware addresses; the first bad item fails with `context`.
Result<std::vector<std::vector<uint8_t>>> ParseHardwareAddrs(const std::vector<std::string>& items,
                                                             std::string_view context);
// One hardware address in the usual notations (6, 8 or 20 bytes).
Result<std::vector<uint8_t>> ParseMAC(std::string_view text);

struct HijackAddr {
  netio::IPAddr Addr;
  uint16_t Port = 0;
  friend bool operator==(const HijackAddr&, const HijackAddr&) = default;
};
// The `dns-hijack` entries: any scheme dropped, the first "any" read as 0.0.0.0, then
// address:port; else "parse dns-hijack url error: ...".
Result<std::vector<HijackAddr>> ParseDNSHijack(const std::vector<std::string>& entries);

}  // namespace zelk::listener::config
