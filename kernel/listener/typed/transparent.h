// The typed transparent inbounds "redir" and "tproxy": a redirect or TProxy listener (TProxy
// with its UDP socket unless `udp` is false) on every address of the entry's port list. They
// open their sockets themselves, so `routing-mark` plays no part.
#pragma once

#include <memory>

#include "kernel/api/listener.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct RedirOption : BaseOption {
  static constexpr std::string_view kTypeName = "RedirOption";
  static constexpr auto kFields = structure::Fields(structure::Embed<BaseOption>());
  friend bool operator==(const RedirOption&, const RedirOption&) = default;
};

struct TProxyOption : BaseOption {
  bool UDP = true;

  static constexpr std::string_view kTypeName = "TProxyOption";
  static constexpr auto kFields = structure::Fields(structure::Embed<BaseOption>(),
                                                    structure::Field("udp", &TProxyOption::UDP, structure::kOmitEmpty));
  friend bool operator==(const TProxyOption&, const TProxyOption&) = default;
};

Result<std::shared_ptr<api::InboundListener>> NewRedir(RedirOption option);
// Unlike the single-port TProxy kind, a UDP socket that cannot be opened fails Listen.
Result<std::shared_ptr<api::InboundListener>> NewTProxy(TProxyOption option);

}  // namespace zelk::listener::typed
