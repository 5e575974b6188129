// The typed TUN inbound "tun": a TUN listener of its own beside (or instead of) the one of
// the `tun` section, its flows named by the entry. `listen`, `port` and `routing-mark` play
// no part; the zero values take the listener's defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api/enums.h"
#include "kernel/api/listener.h"
#include "kernel/component/iface/iface.h"
#include "kernel/listener/config/tun.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

// "address/length", kept as written.
struct PrefixText {
  static constexpr std::string_view kTypeName = "Prefix";
  iface::Prefix Value;
  Result<void> UnmarshalText(std::string_view text);
  friend bool operator==(const PrefixText&, const PrefixText&) = default;
};

struct IPText {
  static constexpr std::string_view kTypeName = "Addr";
  netio::IPAddr Value;
  Result<void> UnmarshalText(std::string_view text);
  friend bool operator==(const IPText&, const IPText&) = default;
};

// The typed inbound's form: prefixes and addresses read from text, every key optional. It has
// no `enable` of its own (an entry is enabled by being there): a value under that key is taken
// and left unused.
struct TunTextForm : listener::config::TunPlainForm {
  using Prefix = PrefixText;
  using Address = IPText;
  using Switch = structure::Value;
  static constexpr unsigned kFixedKeyFlags = structure::kOmitEmpty;
  static constexpr std::string_view kTypeName = "TunFields";
};

// The keys of the `tun` section, plus `inet4-address`; lists compare in written order, so
// reordering one restarts the inbound.
struct TunOption : BaseOption, listener::config::TunFields<TunTextForm> {
  std::vector<PrefixText> Inet4Address;

  // Enable set, every other key as given.
  listener::config::Tun Build() const;

  static constexpr std::string_view kTypeName = "TunOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BaseOption>(), structure::Embed<listener::config::TunFields<TunTextForm>>(),
                        structure::Field("inet4-address", &TunOption::Inet4Address, structure::kOmitEmpty));
  friend bool operator==(const TunOption&, const TunOption&) = default;
};

Result<std::shared_ptr<api::InboundListener>> NewTun(TunOption option);

}  // namespace zelk::listener::typed
