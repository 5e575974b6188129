// The typed mieru inbound "mieru": a mieru server on every port of the entry's port list
// (each range one port binding), serving the users of the entry; each request is served by
// the mieru handler. Only the TCP transport is served.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kernel/api/listener.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct MieruOption : BaseOption {
  std::string Transport;
  std::map<std::string, std::string> Users;
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;

  static constexpr std::string_view kTypeName = "MieruOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BaseOption>(), structure::Field("transport", &MieruOption::Transport),
      structure::Field("users", &MieruOption::Users),
      structure::Field("traffic-pattern", &MieruOption::TrafficPattern, structure::kOmitEmpty),
      structure::Field("user-hint-is-mandatory", &MieruOption::UserHintIsMandatory, structure::kOmitEmpty));
  friend bool operator==(const MieruOption&, const MieruOption&) = default;
};

// "failed to build mieru server config: failed to validate mieru option: ..." for a transport,
// user or traffic pattern the server refuses; "failed to build mieru server config: port is not
// set" without a port.
Result<std::shared_ptr<api::InboundListener>> NewMieru(MieruOption option);

}  // namespace zelk::listener::typed
