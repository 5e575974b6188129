// The ShadowQUIC server record that the typed "shadowquic" inbound starts its servers from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/common/structure/value.h"

namespace zelk::listener::config {

struct ShadowQuicUser {
  std::string Username;
  std::string Password;
  friend bool operator==(const ShadowQuicUser&, const ShadowQuicUser&) = default;
};

// The site a client without a proven user is meant to meet instead of the proxy.
struct ShadowQuicJLSUpstream {
  std::string Addr;
  std::string SNI;
  std::string Proxy;
  std::uint64_t RateLimit = 0;
  friend bool operator==(const ShadowQuicJLSUpstream&, const ShadowQuicJLSUpstream&) = default;
};

struct ShadowQuicServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::vector<ShadowQuicUser> Users;
  ShadowQuicJLSUpstream JLSUpstream;
  std::vector<std::string> ALPN;
  std::vector<std::string> QUICVersions;
  bool ZeroRTT = false;
  std::string CongestionController;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::int64_t MaxIdleTime = 0;  // milliseconds
  std::int64_t MaxDatagramFrameSize = 0;
  std::int64_t ReceiveWindowConn = 0;
  std::int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  std::int64_t CWND = 0;
  std::string BBRProfile;
  structure::Value MuxOption;

  friend bool operator==(const ShadowQuicServer&, const ShadowQuicServer&) = default;
};

}  // namespace zelk::listener::config
