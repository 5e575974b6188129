// The typed QUIC server inbound "shadowquic": one ShadowQUIC server per address of the entry's
// port list, each on a UDP socket of its own; Address lists the bound sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct ShadowQuicJLSUpstreamOption {
  // The one key of this record listed without kOmitEmpty. A value of nothing but blanks passes the
  // decoder and is refused when the listener starts, with "jls-upstream.addr is required".
  std::string Addr;
  std::string SNI;
  std::string Proxy;
  uint64_t RateLimit = 0;
  static constexpr std::string_view kTypeName = "ShadowQuicJLSUpstream";
  // These keys are nested under jls-upstream in the entry, because the outer option lists this
  // record as a field and does not embed it.
  static constexpr auto kFields =
      structure::Fields(structure::Field("addr", &ShadowQuicJLSUpstreamOption::Addr),
                        structure::Field("sni", &ShadowQuicJLSUpstreamOption::SNI, structure::kOmitEmpty),
                        structure::Field("proxy", &ShadowQuicJLSUpstreamOption::Proxy, structure::kOmitEmpty),
                        structure::Field("rate-limit", &ShadowQuicJLSUpstreamOption::RateLimit, structure::kOmitEmpty));
  friend bool operator==(const ShadowQuicJLSUpstreamOption&, const ShadowQuicJLSUpstreamOption&) = default;
};

// Open in the inbound copies these members into the server's record one by one. A new setting
// therefore needs a member, a line in kFields and a line in Open; without the last it would decode
// and then have no effect.
struct ShadowQuicOption : BaseOption {
  std::vector<AuthUser> Users;
  ShadowQuicJLSUpstreamOption JLSUpstream;
  std::vector<std::string> ALPN = {"h3"};
  // The names v1 and v2 are accepted. The decoder takes other strings as well, and they fail
  // later, when the listener starts.
  std::vector<std::string> QUICVersions;
  // On unless the entry says false; leaving the key out does not switch it off.
  bool ZeroRTT = true;
  std::string CongestionController = "bbr";
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  // The same value the server puts in for zero, so an explicit 0 and a missing key both end as
  // 30000.
  int64_t MaxIdleTime = 30000;
  // As with the idle time, an explicit 0 is completed to this same 1400.
  int64_t MaxDatagramFrameSize = 1400;
  // The keys of the two window members are shortened to recv-window-conn and recv-window, so they
  // cannot be derived from the member names.
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  // Zero reaches the server's record unchanged and is completed there to 32.
  int64_t CWND = 0;
  std::string BBRProfile;
  structure::Value MuxOption;

  static constexpr std::string_view kTypeName = "ShadowQuicOption";
  // Embedding BaseOption lets name, listen and port stand in the same mapping as the keys below.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BaseOption>(), structure::Field("users", &ShadowQuicOption::Users, structure::kOmitEmpty),
      structure::Field("jls-upstream", &ShadowQuicOption::JLSUpstream),
      structure::Field("alpn", &ShadowQuicOption::ALPN, structure::kOmitEmpty),
      structure::Field("quic-versions", &ShadowQuicOption::QUICVersions, structure::kOmitEmpty),
      structure::Field("zero-rtt", &ShadowQuicOption::ZeroRTT, structure::kOmitEmpty),
      structure::Field("congestion-controller", &ShadowQuicOption::CongestionController, structure::kOmitEmpty),
      structure::Field("up", &ShadowQuicOption::Up, structure::kOmitEmpty),
      structure::Field("down", &ShadowQuicOption::Down, structure::kOmitEmpty),
      structure::Field("ignore-client-bandwidth", &ShadowQuicOption::IgnoreClientBandwidth, structure::kOmitEmpty),
      structure::Field("max-idle-time", &ShadowQuicOption::MaxIdleTime, structure::kOmitEmpty),
      structure::Field("max-datagram-frame-size", &ShadowQuicOption::MaxDatagramFrameSize, structure::kOmitEmpty),
      structure::Field("recv-window-conn", &ShadowQuicOption::ReceiveWindowConn, structure::kOmitEmpty),
      structure::Field("recv-window", &ShadowQuicOption::ReceiveWindow, structure::kOmitEmpty),
      structure::Field("disable-mtu-discovery", &ShadowQuicOption::DisableMTUDiscovery, structure::kOmitEmpty),
      structure::Field("cwnd", &ShadowQuicOption::CWND, structure::kOmitEmpty),
      structure::Field("bbr-profile", &ShadowQuicOption::BBRProfile, structure::kOmitEmpty),
      structure::Field("mux-option", &ShadowQuicOption::MuxOption, structure::kOmitEmpty));
  friend bool operator==(const ShadowQuicOption&, const ShadowQuicOption&) = default;
};

// Errors are the Base's; Listen fails with the server's errors.
Result<std::shared_ptr<api::InboundListener>> NewShadowQuic(ShadowQuicOption option);

}  // namespace zelk::listener::typed
