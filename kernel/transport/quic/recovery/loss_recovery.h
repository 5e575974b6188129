// Loss detection and the probe timeout of RFC 9002 (sections 5 to 7 and appendix A), per
// packet number space: what each sent packet carried, which packets an ACK frame
// acknowledged, which ones count as lost (three packets or 9/8 of an RTT behind), and when
// the connection must probe. Every congestion decision goes to the connection's controller
// (congestion/congestion.h), which may be replaced once, right after the handshake.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "kernel/transport/quic/congestion/congestion.h"
#include "kernel/transport/quic/congestion/rtt_stats.h"
#include "kernel/transport/quic/wire/frame.h"

namespace zelk::quic::recovery {

using congestion::ByteCount;
using congestion::Duration;
using congestion::MonoTime;

enum class Space : uint8_t { kInitial, kHandshake, kApplication };
inline constexpr size_t kSpaces = 3;

// What a packet carried that its owner must hear about: sent again if the packet is lost,
// released when it is acknowledged.
struct CryptoRange {
  uint64_t offset = 0, length = 0;
};
struct StreamRange {
  uint64_t stream_id = 0, offset = 0, length = 0;
  bool fin = false;
};
// Control frames (no data views) are kept whole and sent again as they were.
using Retransmittable = std::variant<CryptoRange, StreamRange, wire::Frame>;

struct SentPacket {
  uint64_t pn = 0;
  MonoTime sent = 0;
  ByteCount bytes = 0;
  bool ack_eliciting = false;
  int64_t largest_acked_sent = -1;  // the largest packet number its ACK frame acknowledged
  bool zero_rtt = false;            // a 0-RTT packet (in the application space)
  // A path MTU probe: its loss says the path may not carry its size, not that the path is
  // congested, so the controller never hears of it (RFC 9000 section 14.4).
  bool mtu_probe = false;
  std::vector<Retransmittable> items;
};

struct AckOutcome {
  std::vector<SentPacket> acked;
  std::vector<SentPacket> lost;
};

struct TimeoutOutcome {
  std::vector<SentPacket> lost;  // declared lost by the time threshold, all of lost_space
  Space lost_space = Space::kInitial;
  // A probe timeout fired: send this many ack-eliciting packets in the space, carrying
  // again what `probe_items` lists (the oldest unacknowledged data) or a PING.
  int probes = 0;
  Space probe_space = Space::kInitial;
  std::vector<Retransmittable> probe_items;
};

class LossRecovery {
 public:
  LossRecovery(std::unique_ptr<congestion::CongestionController> controller, ByteCount max_datagram_size);

  // Installs another controller (SetRTTStatsProvider and SetMaxDatagramSize first).
  void SetController(std::unique_ptr<congestion::CongestionController> controller);
  congestion::CongestionController& Controller() { return *controller_; }
  congestion::RTTStats& Rtt() { return rtt_; }
  const congestion::RTTStats& Rtt() const { return rtt_; }
  void SetMaxDatagramSize(ByteCount size);

  void OnPacketSent(Space space, SentPacket packet);
  // An ACK frame of the space; ack_delay already scaled by the peer's exponent.
  AckOutcome OnAckReceived(Space space, const wire::AckFrame& ack, Duration ack_delay, MonoTime now);
  // When the loss or probe timer fires next (0: no timer). A client whose handshake is not
  // confirmed keeps a probe timer even with nothing in flight (RFC 9002 section 6.2.2.1),
  // counted from when the timer was last set: an ACK-eliciting packet sent, an ACK that
  // acknowledged something, a probe timeout, or `now` when none of them happened yet.
  MonoTime NextTimeout(bool handshake_confirmed, bool client_anti_deadlock, MonoTime now) const;
  TimeoutOutcome OnTimeout(MonoTime now, bool handshake_confirmed, bool client_anti_deadlock, bool have_handshake_keys);
  // Keys of the space were dropped: its packets leave flight without counting as lost.
  void DiscardSpace(Space space);
  // The server refused 0-RTT: those packets leave flight without counting as lost, and come
  // back for their contents to be sent again at 1-RTT (RFC 9001 section 4.6.2).
  std::vector<SentPacket> TakeZeroRtt();

  bool CanSend() { return controller_->CanSend(bytes_in_flight_); }
  // The controller's pacer: whether a full-sized packet may leave now, and when the next may.
  bool HasPacingBudget(MonoTime now) { return controller_->HasPacingBudget(now); }
  MonoTime TimeUntilSend() { return controller_->TimeUntilSend(bytes_in_flight_); }
  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  bool AckElicitingInFlight(Space space) const {
    return spaces_[static_cast<size_t>(space)].ack_eliciting_in_flight > 0;
  }
  int PtoCount() const { return pto_count_; }
  int64_t LargestAcked(Space space) const { return spaces_[static_cast<size_t>(space)].largest_acked; }

  struct Counters {
    uint64_t packets_sent = 0, packets_lost = 0, bytes_sent = 0, bytes_lost = 0, probes = 0;
  };
  const Counters& Stats() const { return counters_; }

 private:
  struct SpaceState {
    std::map<uint64_t, SentPacket> sent;
    int64_t largest_acked = -1;
    MonoTime loss_time = 0;
    MonoTime last_ack_eliciting = 0;
    size_t ack_eliciting_in_flight = 0;
  };

  std::vector<SentPacket> DetectLost(SpaceState& s, MonoTime now);
  Duration PtoBase(Space space) const;
  void Remove(SpaceState& s, const SentPacket& p);
  // Counts the losses and tells the controller of those that signal congestion (and of lost
  // path MTU probes, which do not); returns the former in the whole-frame form.
  std::vector<congestion::LostPacketInfo> ReportLoss(const std::vector<SentPacket>& lost, ByteCount prior_in_flight);

  std::unique_ptr<congestion::CongestionController> controller_;
  congestion::RTTStats rtt_;
  ByteCount max_datagram_size_;
  std::array<SpaceState, kSpaces> spaces_;
  ByteCount bytes_in_flight_ = 0;
  int pto_count_ = 0;
  // When the probe timer was last set. Counting a timer with nothing in flight from each
  // look at it instead would put it a whole timeout ahead of every look, so that it never fired.
  MonoTime timer_set_ = 0;
  Counters counters_;
};

}  // namespace zelk::quic::recovery
