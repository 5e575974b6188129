/*
 * Keeps the packets sent in each packet number space until they are acknowledged, declared lost or
 * dropped, and reports to the congestion controller. OnPacketSent records a packet; OnAckReceived
 * takes packets out, feeds the RTT and looks for losses. The caller arms its timer from
 * NextTimeout and calls OnTimeout when it fires, which yields either lost packets or a space to
 * probe; sending is left to the caller. bytes_in_flight_ is shared by the spaces and counts
 * ack-eliciting packets only, so each such packet leaving a space must pass through Remove once.
 */
#include "kernel/transport/quic/recovery/loss_recovery.h"

#include <algorithm>

namespace zelk::quic::recovery {

namespace {

constexpr uint64_t kPacketThreshold = 3;
constexpr Duration kGranularity = congestion::kMillisecond;

}  // namespace

LossRecovery::LossRecovery(std::unique_ptr<congestion::CongestionController> controller, ByteCount max_datagram_size)
    : max_datagram_size_(max_datagram_size) {
  SetController(std::move(controller));
}

// The controller must not be null. It is given the address of rtt_, so a replacement starts with
// the RTT measured so far, and the bytes in flight stay as they are.
void LossRecovery::SetController(std::unique_ptr<congestion::CongestionController> controller) {
  controller_ = std::move(controller);
  controller_->SetRTTStatsProvider(&rtt_);
  controller_->SetMaxDatagramSize(max_datagram_size_);
}

void LossRecovery::SetMaxDatagramSize(ByteCount size) {
  // The size only grows; an equal or smaller one is ignored.
  if (size <= max_datagram_size_) return;
  max_datagram_size_ = size;
  controller_->SetMaxDatagramSize(size);
}

void LossRecovery::OnPacketSent(Space space, SentPacket packet) {
  auto& s = spaces_[static_cast<size_t>(space)];
  // The controller is given the bytes in flight before this packet is added.
  controller_->OnPacketSent(packet.sent, bytes_in_flight_, static_cast<int64_t>(packet.pn), packet.bytes,
                            packet.ack_eliciting);
  ++counters_.packets_sent;
  counters_.bytes_sent += static_cast<uint64_t>(packet.bytes);
  if (packet.ack_eliciting) {
    bytes_in_flight_ += packet.bytes;
    s.last_ack_eliciting = packet.sent;
    timer_set_ = packet.sent;
    ++s.ack_eliciting_in_flight;
  }
  const uint64_t pn = packet.pn;
  s.sent.emplace(pn, std::move(packet));
}

// Adjusts the counters only; the caller still has to take the packet out of the map.
void LossRecovery::Remove(SpaceState& s, const SentPacket& p) {
  if (!p.ack_eliciting) return;
  bytes_in_flight_ -= p.bytes;
  --s.ack_eliciting_in_flight;
}

AckOutcome LossRecovery::OnAckReceived(Space space, const wire::AckFrame& ack, Duration ack_delay, MonoTime now) {
  auto& s = spaces_[static_cast<size_t>(space)];
  AckOutcome out;
  const auto largest = static_cast<int64_t>(ack.Largest());
  // A reordered older ACK may carry a smaller largest number, which must not move this back.
  s.largest_acked = std::max(s.largest_acked, largest);
  // Ranges are descending; collect ascending.
  for (auto r = ack.ranges.rbegin(); r != ack.ranges.rend(); ++r) {
    for (auto it = s.sent.lower_bound(r->smallest); it != s.sent.end() && it->first <= r->largest;) {
      out.acked.push_back(std::move(it->second));
      it = s.sent.erase(it);
    }
  }
  // Acknowledged packets leave the map, so a repeated ACK finds nothing and ends here, without an
  // RTT sample or a reset of the probe backoff.
  if (out.acked.empty()) return out;
  timer_set_ = now;
  const SentPacket& newest = out.acked.back();
  const bool any_eliciting =
      std::any_of(out.acked.begin(), out.acked.end(), [](const SentPacket& p) { return p.ack_eliciting; });
  // A sample needs the ACK's largest packet to be newly acknowledged. If 7 was acknowledged before
  // and an ACK of 5 to 7 now adds 5 and 6, the time since 6 was sent says nothing reliable about
  // the path.
  if (static_cast<int64_t>(newest.pn) == largest && any_eliciting) {
    // The peer's ACK delay matters only in the application space (RFC 9002 section 5.3).
    rtt_.UpdateRTT(now - newest.sent, space == Space::kApplication ? ack_delay : 0);
    controller_->MaybeExitSlowStart();
  }
  // Taken before anything is removed, so the controller calls below all see the same amount in
  // flight.
  const ByteCount prior = bytes_in_flight_;
  for (const auto& p : out.acked) Remove(s, p);
  out.lost = DetectLost(s, now);
  const auto lost_info = ReportLoss(out.lost, prior);
  std::vector<congestion::AckedPacketInfo> acked_info;
  for (const auto& p : out.acked) {
    if (!p.ack_eliciting) continue;
    controller_->OnPacketAcked(static_cast<int64_t>(p.pn), p.bytes, prior, now);
    acked_info.push_back({static_cast<int64_t>(p.pn), p.bytes, now});
  }
  if (!acked_info.empty() || !lost_info.empty()) controller_->OnCongestionEventEx(prior, now, acked_info, lost_info);
  pto_count_ = 0;
  return out;
}

std::vector<SentPacket> LossRecovery::DetectLost(SpaceState& s, MonoTime now) {
  std::vector<SentPacket> lost;
  // Rebuilt on each pass from the packets that stay, so a time belonging to a packet already gone
  // does not linger.
  s.loss_time = 0;
  if (s.largest_acked < 0) return lost;
  const Duration rtt = std::max(rtt_.LatestRTT(), rtt_.InitialRTT());
  const Duration loss_delay = std::max(rtt * 9 / 8, kGranularity);
  const MonoTime lost_before = now - loss_delay;
  for (auto it = s.sent.begin(); it != s.sent.end() && static_cast<int64_t>(it->first) <= s.largest_acked;) {
    const SentPacket& p = it->second;
    // Lost by age or by distance: with 10 as the largest acknowledged, 7 is lost at once since 10
    // >= 7 + 3, while 8 waits until loss_delay after it was sent. Packets above the largest
    // acknowledged are not judged.
    if (p.sent <= lost_before || static_cast<uint64_t>(s.largest_acked) >= p.pn + kPacketThreshold) {
      Remove(s, p);
      lost.push_back(std::move(it->second));
      it = s.sent.erase(it);
      continue;
    }
    const MonoTime when = p.sent + loss_delay;
    s.loss_time = s.loss_time == 0 ? when : std::min(s.loss_time, when);
    ++it;
  }
  return lost;
}

std::vector<congestion::LostPacketInfo> LossRecovery::ReportLoss(const std::vector<SentPacket>& lost,
                                                                 ByteCount prior_in_flight) {
  std::vector<congestion::LostPacketInfo> info;
  for (const auto& p : lost) {
    ++counters_.packets_lost;
    counters_.bytes_lost += static_cast<uint64_t>(p.bytes);
    if (!p.ack_eliciting) continue;
    // A lost path MTU probe may only mean that the size was too big, so it is counted in the
    // statistics but not reported as congestion.
    if (p.mtu_probe) {
      controller_->OnPacketAbandoned(static_cast<int64_t>(p.pn));
      continue;
    }
    controller_->OnCongestionEvent(static_cast<int64_t>(p.pn), p.bytes, prior_in_flight);
    info.push_back({static_cast<int64_t>(p.pn), p.bytes});
  }
  return info;
}

Duration LossRecovery::PtoBase(Space space) const {
  // Doubles with each timeout in a row: after three the wait is eight times the base. The cap
  // stops the growth at 65536 times.
  return rtt_.PTO(space == Space::kApplication) << std::min(pto_count_, 16);
}

MonoTime LossRecovery::NextTimeout(bool handshake_confirmed, bool client_anti_deadlock, MonoTime now) const {
  MonoTime earliest = 0;
  for (const auto& s : spaces_) {
    if (s.loss_time && (!earliest || s.loss_time < earliest)) earliest = s.loss_time;
  }
  // A pending loss time wins over the probe timers, even if one of those is due earlier. A result
  // of 0 means that no timer is needed.
  if (earliest) return earliest;
  MonoTime pto = 0;
  bool any_in_flight = false;
  for (size_t i = 0; i < kSpaces; ++i) {
    const auto& s = spaces_[i];
    if (s.ack_eliciting_in_flight == 0) continue;
    if (static_cast<Space>(i) == Space::kApplication && !handshake_confirmed) continue;
    any_in_flight = true;
    const MonoTime t = s.last_ack_eliciting + PtoBase(static_cast<Space>(i));
    if (!pto || t < pto) pto = t;
  }
  // With nothing in flight a client may still have to send, because the server can be held back by
  // its amplification limit. The wait counts from the last timer event, or from now if there was
  // none.
  if (!any_in_flight && client_anti_deadlock) return (timer_set_ ? timer_set_ : now) + PtoBase(Space::kInitial);
  return pto;
}

TimeoutOutcome LossRecovery::OnTimeout(MonoTime now, bool handshake_confirmed, bool client_anti_deadlock,
                                       bool have_handshake_keys) {
  TimeoutOutcome out;
  // One space's losses at a time, so that their frames go again in their own space; a loss
  // time of another space that has passed too makes the next timeout due at once.
  for (size_t i = 0; i < kSpaces; ++i) {
    auto& s = spaces_[i];
    if (!s.loss_time || s.loss_time > now) continue;
    const ByteCount prior = bytes_in_flight_;
    auto lost = DetectLost(s, now);
    if (lost.empty()) continue;
    const auto info = ReportLoss(lost, prior);
    if (!info.empty()) controller_->OnCongestionEventEx(prior, now, {}, info);
    out.lost = std::move(lost);
    out.lost_space = static_cast<Space>(i);
    return out;
  }
  const MonoTime next = NextTimeout(handshake_confirmed, client_anti_deadlock, now);
  // A call before the deadline, or with no timer due, returns an empty outcome and leaves the
  // backoff unchanged.
  if (!next || next > now) return out;
  // The space whose probe timer fired: the earliest one with something in flight.
  std::optional<Space> space;
  MonoTime best = 0;
  // The conditions here must match those in NextTimeout, or the probe would go to a space other
  // than the one whose timer fired.
  for (size_t i = 0; i < kSpaces; ++i) {
    const auto& s = spaces_[i];
    if (s.ack_eliciting_in_flight == 0) continue;
    if (static_cast<Space>(i) == Space::kApplication && !handshake_confirmed) continue;
    const MonoTime t = s.last_ack_eliciting + PtoBase(static_cast<Space>(i));
    if (!space || t < best) space = static_cast<Space>(i), best = t;
  }
  // Nothing was in flight, so this is the client's anti-deadlock probe, sent in the highest space
  // it has keys for before application data.
  if (!space) space = have_handshake_keys ? Space::kHandshake : Space::kInitial;
  ++pto_count_;
  timer_set_ = now;
  ++counters_.probes;
  out.probes = 2;
  out.probe_space = *space;
  // Send the oldest unacknowledged data again (RFC 9002 section 6.2.4).
  int taken = 0;
  // The items are copied and the packets stay tracked, so a late ACK still counts and nothing is
  // declared lost here. The walk takes the two lowest packet numbers that are ack-eliciting.
  for (const auto& [pn, p] : spaces_[static_cast<size_t>(*space)].sent) {
    if (!p.ack_eliciting) continue;
    out.probe_items.insert(out.probe_items.end(), p.items.begin(), p.items.end());
    if (++taken == 2) break;
  }
  // Only data sent again is a retransmission: a timeout over nothing but PINGs and path MTU
  // probes (which carry no frames to repeat) sends PINGs and leaves the window alone.
  controller_->OnRetransmissionTimeout(!out.probe_items.empty());
  return out;
}

// For a space whose keys are gone: its packets leave the bytes in flight without counting as
// acknowledged or lost, and the controller is not called.
void LossRecovery::DiscardSpace(Space space) {
  auto& s = spaces_[static_cast<size_t>(space)];
  for (const auto& [pn, p] : s.sent) Remove(s, p);
  s = SpaceState{};
  pto_count_ = 0;
}

// 0-RTT packets share the application space with later ones, so only the flagged packets are
// taken. They pass to the caller in ascending order and are not counted as losses.
std::vector<SentPacket> LossRecovery::TakeZeroRtt() {
  auto& s = spaces_[static_cast<size_t>(Space::kApplication)];
  std::vector<SentPacket> out;
  for (auto it = s.sent.begin(); it != s.sent.end();) {
    if (!it->second.zero_rtt) {
      ++it;
      continue;
    }
    Remove(s, it->second);
    out.push_back(std::move(it->second));
    it = s.sent.erase(it);
  }
  return out;
}

}  // namespace zelk::quic::recovery
