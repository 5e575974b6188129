// The TrustTunnel server record that the typed "trusttunnel" inbound starts its services from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelk::listener::config {

struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> Network;
  std::string CongestionController;
  std::int64_t CWND = 0;
  std::string BBRProfile;

  friend bool operator==(const TrustTunnelServer&, const TrustTunnelServer&) = default;
};

}  // namespace zelk::listener::config
