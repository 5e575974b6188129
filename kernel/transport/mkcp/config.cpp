/*
 * Derives the intervals and segment counts of a conversation from its options, putting defaults in
 * place of zeros.
 */
#include "kernel/transport/mkcp/config.h"

#include <algorithm>

namespace zelk::mkcp {
namespace {

// The defaults give 5 * 1,048,576 / 1350 = 3883, and 3883 / 20 flushes = 194 segments; slow
// settings still get 8.
uint32_t Window(uint32_t capacity, uint32_t mtu, uint32_t rate) {
  return std::max<uint32_t>(8, (capacity * (uint32_t(1) << 20) / mtu) / rate);
}

}  // namespace

uint32_t Config::EffectiveMTU() const { return MTU == 0 ? 1350 : std::min(MTU, kMaxMTU); }

uint32_t Config::EffectiveTTI() const { return TTI == 0 ? 50 : TTI; }

uint32_t Config::FlushRate() const { return std::max<uint32_t>(1, 1000 / EffectiveTTI()); }

uint32_t Config::UplinkWindow() const {
  return Window(UplinkCapacity == 0 ? 5 : UplinkCapacity, EffectiveMTU(), FlushRate());
}

uint32_t Config::DownlinkWindow() const {
  return Window(DownlinkCapacity == 0 ? 20 : DownlinkCapacity, EffectiveMTU(), FlushRate());
}

uint32_t Config::SendQueueLimit() const { return (WriteBuffer == 0 ? 2 * 1024 * 1024 : WriteBuffer) / EffectiveMTU(); }

}  // namespace zelk::mkcp
