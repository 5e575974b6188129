#include "kernel/transport/quic/congestion/selection.h"

#include <algorithm>

#include "kernel/transport/quic/congestion/bbr_sender.h"
#include "kernel/transport/quic/congestion/bbr_v1_sender.h"
#include "kernel/transport/quic/congestion/cubic_sender.h"

namespace zelk::quic::congestion {
namespace {

constexpr int64_t kDefaultCwndPackets = 32;
// The largest window of the loss-based and the profiled BBR senders, in initial datagrams.
constexpr int64_t kSelectionMaxWindowPackets = 20000;
// The first-generation BBR sender counts its windows in 1280-byte datagrams whatever the
// path's packet size.
constexpr ByteCount kBbrV1DatagramUnit = 1280;
constexpr ByteCount kBbrV1InitialRecoveryWindow = 10000 * kBbrV1DatagramUnit;

}  // namespace

ByteCount InitialPacketSize(ByteCount configured) {
  if (configured == 0) return 1280;
  return std::clamp<ByteCount>(configured, 1200, 1452);
}

std::unique_ptr<CongestionController> NewCongestionController(std::string_view name, int64_t cwnd,
                                                              std::string_view bbr_profile, ByteCount packet_size) {
  // 0 is "not set"; a negative count (a broken configuration) would give a negative window.
  if (cwnd <= 0) cwnd = kDefaultCwndPackets;
  // No sender grows beyond this many datagrams; a larger count would only overflow.
  cwnd = std::min(cwnd, kSelectionMaxWindowPackets);
  if (name == "cubic" || name == "new_reno") {
    return NewCubicSender(name == "new_reno", packet_size, kDefaultCwndPackets * packet_size,
                          kSelectionMaxWindowPackets * packet_size);
  }
  if (name == "bbr" || name == "bbr_prime_v2") {
    return NewBbrSender(packet_size, cwnd * packet_size, kSelectionMaxWindowPackets * packet_size, bbr_profile);
  }
  if (name == "bbr_prime_v1") {
    return NewBbrV1Sender(packet_size, cwnd * kBbrV1DatagramUnit, kBbrV1InitialRecoveryWindow);
  }
  return nullptr;
}

void SetCongestionController(CongestionControlledConnection& connection, std::string_view name, int64_t cwnd,
                             std::string_view bbr_profile) {
  auto controller = NewCongestionController(name, cwnd, bbr_profile, connection.InitialPacketSize());
  if (controller != nullptr) connection.SetCongestionControl(std::move(controller));
}

}  // namespace zelk::quic::congestion
