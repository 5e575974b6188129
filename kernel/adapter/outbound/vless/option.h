// The option record of a "vless" proxy entry: the shared stream keys and VLESS's own.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kernel/adapter/outbound/v2stream/options.h"
#include "kernel/adapter/outbound/vless/xhttp_options.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::outbound::vless {

// An entry that leaves out the packet keys decodes to empty and false members, and the
// construction tests expect XUDP mode from it, so a false XUDP does not mean that XUDP is off. The
// choice has to weigh PacketEncoding, PacketAddr and XUDP together.
struct VlessOption : v2stream::TLSStreamOption {
  std::string UUID;
  std::string Flow;
  std::string PacketEncoding;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string Encryption;
  XHTTPOptions XHTTPOpts;
  std::map<std::string, std::string> WSHeaders;  // accepted and not used

  static constexpr std::string_view kTypeName = "VlessOption";
  // A member is filled from an entry only through its line here; the shared stream keys come in by
  // way of Embed. Of the keys named here, uuid alone lacks kOmitEmpty.
  static constexpr auto kFields =
      structure::Fields(structure::Embed<v2stream::TLSStreamOption>(), structure::Field("uuid", &VlessOption::UUID),
                        structure::Field("flow", &VlessOption::Flow, structure::kOmitEmpty),
                        structure::Field("packet-encoding", &VlessOption::PacketEncoding, structure::kOmitEmpty),
                        structure::Field("packet-addr", &VlessOption::PacketAddr, structure::kOmitEmpty),
                        structure::Field("xudp", &VlessOption::XUDP, structure::kOmitEmpty),
                        structure::Field("encryption", &VlessOption::Encryption, structure::kOmitEmpty),
                        structure::Field("xhttp-opts", &VlessOption::XHTTPOpts, structure::kOmitEmpty),
                        structure::Field("ws-headers", &VlessOption::WSHeaders, structure::kOmitEmpty));
};

}  // namespace zelk::outbound::vless
