// Choosing a connection's congestion controller by its configuration name (the
// `congestion-controller`, `cwnd` and `bbr-profile` options of QUIC-based outbounds and
// inbounds):
//
//   "cubic"          CUBIC, 32 datagrams initial window (cwnd is not used)
//   "new_reno"       NewReno, likewise
//   "bbr"            the BBR sender with profiles, cwnd datagrams initial window
//   "bbr_prime_v2"   the same
//   "bbr_prime_v1"   the first-generation BBR sender, cwnd x 1280 bytes initial window
//   anything else    none: the connection keeps the controller the QUIC layer gave it
//
// Names are matched exactly (case and underscores included). cwnd 0 means 32.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "kernel/transport/quic/congestion/congestion.h"

namespace zelk::quic::congestion {

// What the selection needs of a QUIC connection; the QUIC layer implements it.
class CongestionControlledConnection {
 public:
  virtual ~CongestionControlledConnection() = default;
  // The initial packet size of the connection's configuration (see InitialPacketSize).
  virtual ByteCount InitialPacketSize() const = 0;
  // Replaces the connection's congestion controller. The connection gives it its RTT
  // statistics (SetRTTStatsProvider) and its current datagram size (SetMaxDatagramSize),
  // then calls only it for the rest of its life.
  virtual void SetCongestionControl(std::unique_ptr<CongestionController> controller) = 0;
};

// The initial packet size a QUIC configuration stands for: 1280 when it leaves it 0, else
// the configured value kept within 1200..1452.
ByteCount InitialPacketSize(ByteCount configured);

// The controller for `name` on a path whose initial packet size is packet_size, or nullptr
// when the name selects none.
std::unique_ptr<CongestionController> NewCongestionController(std::string_view name, int64_t cwnd,
                                                              std::string_view bbr_profile, ByteCount packet_size);

// Installs the controller that `name` selects on the connection; an unknown name changes
// nothing and is not an error. Called once per connection, right after the handshake
// (client) or the accept (server), on the connection's strand.
void SetCongestionController(CongestionControlledConnection& connection, std::string_view name, int64_t cwnd,
                             std::string_view bbr_profile);

}  // namespace zelk::quic::congestion
