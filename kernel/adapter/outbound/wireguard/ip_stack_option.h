// The `ip-stack` record of the layer-3 outbounds. Both modes run the kernel's own tunnel
// stack (kernel/tun/netstack): "gvisor" and "auto" name the full stack, "mips" the compact one
// with a selectable congestion controller, and ours is one stack that serves both; the
// controller is checked and then left to the stack's NewReno.
#pragma once

#include <string>

#include "kernel/common/errors/error.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::outbound::wireguard {

struct IPStackOption {
  std::string Mode;
  std::string CongestionController;

  // Lower-cases both; an empty mode becomes "auto".
  void normalize();
  // "invalid IP stack mode %q; expected auto, gvisor, or mips", then
  // "invalid IP stack congestion controller %q; expected cubic, reno, bbr, or bbr3".
  Result<void> validate() const;

  static constexpr std::string_view kTypeName = "IPStackOption";
  static constexpr auto kFields = structure::Fields(
      structure::Field("mode", &IPStackOption::Mode, structure::kOmitEmpty),
      structure::Field("congestion-controller", &IPStackOption::CongestionController, structure::kOmitEmpty));
};

}  // namespace zelk::outbound::wireguard
