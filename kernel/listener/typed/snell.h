// The typed Snell inbound "snell": a Snell server of protocol version 1 to 5 on every address
// of the entry's port list, optionally behind simple-obfs (`obfs-opts`), Restls, ShadowTLS or
// JLS.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kernel/api/listener.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

// Both keys must be given when `obfs-opts` is.
struct SnellObfsOption {
  std::string Mode;
  std::string Host;

  static constexpr std::string_view kTypeName = "SnellObfsOption";
  static constexpr auto kFields = structure::Fields(structure::Field("mode", &SnellObfsOption::Mode),
                                                    structure::Field("host", &SnellObfsOption::Host));
  friend bool operator==(const SnellObfsOption&, const SnellObfsOption&) = default;
};

struct SnellOption : BaseOption {
  std::string Psk;
  int Version = 0;
  bool UDP = true;
  std::optional<SnellObfsOption> ObfsOpts;
  LayerOption Layers;

  static constexpr std::string_view kTypeName = "SnellOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BaseOption>(), structure::Field("psk", &SnellOption::Psk),
                        structure::Field("version", &SnellOption::Version, structure::kOmitEmpty),
                        structure::Field("udp", &SnellOption::UDP, structure::kOmitEmpty),
                        structure::Field("obfs-opts", &SnellOption::ObfsOpts, structure::kOmitEmpty),
                        structure::Embed(&SnellOption::Layers));
  friend bool operator==(const SnellOption&, const SnellOption&) = default;
};

// A version of 0 is stored as 4; another outside 1 to 5 fails with "snell inbound version %d
// is not supported"; the Base's errors. The server's come from Listen.
Result<std::shared_ptr<api::InboundListener>> NewSnell(SnellOption option);

}  // namespace zelk::listener::typed
