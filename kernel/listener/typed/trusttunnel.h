// The typed inbound "trusttunnel": one TrustTunnel service per address of the entry's port
// list; Address lists the bound listeners.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

// The settings of one entry. The strings and lists are handed to the server as written; checks on
// their content, such as whether the certificate parses, come when it listens.
struct TrustTunnelOption : BaseOption {
  std::vector<AuthUser> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // Picks the carriers: an empty list means TCP alone, [udp] means UDP alone, and [tcp, udp] means
  // both.
  std::vector<std::string> Network;
  std::string CongestionController;
  // A missing key leaves 0, so an entry that writes 0 looks the same as one without the key.
  int64_t CWND = 0;
  std::string BBRProfile;

  static constexpr std::string_view kTypeName = "TrustTunnelOption";
  // The two keys without kOmitEmpty are certificate and private-key; they may still hold empty
  // text, which the server refuses when it listens.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BaseOption>(), structure::Field("users", &TrustTunnelOption::Users, structure::kOmitEmpty),
      structure::Field("certificate", &TrustTunnelOption::Certificate),
      structure::Field("private-key", &TrustTunnelOption::PrivateKey),
      structure::Field("client-auth-type", &TrustTunnelOption::ClientAuthType, structure::kOmitEmpty),
      structure::Field("client-auth-cert", &TrustTunnelOption::ClientAuthCert, structure::kOmitEmpty),
      structure::Field("ech-key", &TrustTunnelOption::EchKey, structure::kOmitEmpty),
      structure::Field("network", &TrustTunnelOption::Network, structure::kOmitEmpty),
      structure::Field("congestion-controller", &TrustTunnelOption::CongestionController, structure::kOmitEmpty),
      structure::Field("cwnd", &TrustTunnelOption::CWND, structure::kOmitEmpty),
      structure::Field("bbr-profile", &TrustTunnelOption::BBRProfile, structure::kOmitEmpty));
  // Lists compare in written order, so swapping two users makes the options unequal.
  friend bool operator==(const TrustTunnelOption&, const TrustTunnelOption&) = default;
};

// Errors are the Base's; Listen fails with the server's errors.
Result<std::shared_ptr<api::InboundListener>> NewTrustTunnel(TrustTunnelOption option);

}  // namespace zelk::listener::typed
