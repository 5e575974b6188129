// The TUIC server record: the document's `tuic-server` section and the typed "tuic" inbound
// both start the TUIC server from it, and a running legacy listener is kept while the record
// it was started with stays equal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kernel/common/structure/value.h"

namespace zelk::listener::config {

struct TuicServer {
  bool Enable = false;
  std::string Listen;                        // addresses joined by ","
  std::vector<std::string> Token;            // version 4
  std::map<std::string, std::string> Users;  // version 5: UUID text -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  std::int64_t MaxIdleTime = 0;            // milliseconds
  std::int64_t AuthenticationTimeout = 0;  // milliseconds
  std::vector<std::string> ALPN;
  std::int64_t MaxUdpRelayPacketSize = 0;
  std::int64_t MaxDatagramFrameSize = 0;
  std::int64_t CWND = 0;
  std::string BBRProfile;
  structure::Value MuxOption;

  friend bool operator==(const TuicServer&, const TuicServer&) = default;
};

}  // namespace zelk::listener::config
