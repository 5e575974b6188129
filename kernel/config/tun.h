// The TUN and TUIC server options the parse hands to the inbound side: what the document's `tun`
// and `tuic-server` sections say, plus the TUN device's IPv4 address, which the parse derives
// from the DNS fake-IP range.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/config/raw_config.h"

namespace zelk::config {

struct DNS;

// The document's `tun` fields, and the device's IPv4 address.
struct Tun : RawTun {
  std::vector<IPPrefix> Inet4Address;
};

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  std::int64_t MaxIdleTime = 0;
  std::int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  std::int64_t MaxUdpRelayPacketSize = 0;
  std::int64_t MaxDatagramFrameSize = 0;
  std::int64_t CWND = 0;
  std::string BBRProfile;
  Mapping MuxOption;
};

// The device takes the first address of the fake-IP range (198.18.0.1/16 without one) with
// length 30, unmasked. Cannot fail.
Tun parseTun(const RawTun& raw, const DNS& dns);

// The document's TUIC server settings; the fields the document has no key for stay zero.
TuicServer parseTuicServer(const RawTuicServer& raw);

}  // namespace zelk::config
