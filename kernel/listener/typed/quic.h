// The typed QUIC server inbounds "tuic" and "hysteria2": one protocol server per address of
// the entry's port list, each on a UDP socket of its own; Address lists the bound sockets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/sing_hysteria2/hysteria2.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

// The initialisers are the values an entry keeps for keys it leaves out. The relay size, idle time
// and window are not final: tuic::Completed adjusts them when the server's record is filled in.
struct TuicOption : BaseOption {
  // A non-empty list makes the server size relayed packets for a version 4 header, which takes 27
  // bytes; an empty one means version 5 with 29.
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController = "bbr";
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN = {"h3"};
  // Above what the server relays: without a token the cap is 1400 - 29 = 1371 bytes, so 1500 asks
  // for the largest size that fits.
  int64_t MaxUdpRelayPacketSize = 1500;
  // Zero leaves the choice to tuic::Completed, which turns it into 32.
  int64_t CWND = 0;
  std::string BBRProfile;
  structure::Value MuxOption;

  static constexpr std::string_view kTypeName = "TuicOption";
  // A member is read from an entry only if it is listed here. Certificate and private key are the
  // two listed without kOmitEmpty, so the tests write them out even when they are empty strings.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BaseOption>(), structure::Field("token", &TuicOption::Token, structure::kOmitEmpty),
      structure::Field("users", &TuicOption::Users, structure::kOmitEmpty),
      structure::Field("certificate", &TuicOption::Certificate),
      structure::Field("private-key", &TuicOption::PrivateKey),
      structure::Field("client-auth-type", &TuicOption::ClientAuthType, structure::kOmitEmpty),
      structure::Field("client-auth-cert", &TuicOption::ClientAuthCert, structure::kOmitEmpty),
      structure::Field("ech-key", &TuicOption::EchKey, structure::kOmitEmpty),
      structure::Field("congestion-controller", &TuicOption::CongestionController, structure::kOmitEmpty),
      structure::Field("max-idle-time", &TuicOption::MaxIdleTime, structure::kOmitEmpty),
      structure::Field("authentication-timeout", &TuicOption::AuthenticationTimeout, structure::kOmitEmpty),
      structure::Field("alpn", &TuicOption::ALPN, structure::kOmitEmpty),
      structure::Field("max-udp-relay-packet-size", &TuicOption::MaxUdpRelayPacketSize, structure::kOmitEmpty),
      structure::Field("cwnd", &TuicOption::CWND, structure::kOmitEmpty),
      structure::Field("bbr-profile", &TuicOption::BBRProfile, structure::kOmitEmpty),
      structure::Field("mux-option", &TuicOption::MuxOption, structure::kOmitEmpty));
  // Compares the base and each member, so a new member takes part without a change here, provided
  // its type has an operator==.
  friend bool operator==(const TuicOption&, const TuicOption&) = default;
};

struct Hysteria2Option : BaseOption {
  sing_hysteria2::Settings Settings;

  static constexpr std::string_view kTypeName = "Hysteria2Option";
  // Embedding the member puts the keys of Settings at the level of the entry itself: obfs or
  // masquerade stand beside name and listen, not under a key of their own.
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BaseOption>(), structure::Embed(&Hysteria2Option::Settings));
  friend bool operator==(const Hysteria2Option&, const Hysteria2Option&) = default;
};

// Errors are the Base's; Listen fails with the server's errors.
Result<std::shared_ptr<api::InboundListener>> NewTuic(TuicOption option);
Result<std::shared_ptr<api::InboundListener>> NewHysteria2(Hysteria2Option option);

}  // namespace zelk::listener::typed
