/*
 * Estimates delivery rate from acknowledgements and measures how far ACKs run ahead of that rate.
 * OnPacketSent stores a snapshot of the running totals with each retransmittable packet;
 * OnCongestionEvent later compares the snapshots with the current totals, packet by packet, and
 * combines the results into one sample. It then passes the bandwidth to MaxAckHeightTracker, which
 * groups ACKs into aggregation epochs. With overestimate avoidance on, the starts of those epochs
 * feed back as candidate points from which later ACK rates are measured. Losses, acknowledgements
 * and sends share the same counters, so events must be reported in the order they happen.
 */
#include "kernel/transport/quic/congestion/bandwidth_sampler.h"

#include <algorithm>

namespace zelk::quic::congestion {

void RecentAckPoints::Update(MonoTime ack_time, ByteCount total_bytes_acked) {
  if (ack_time < points_[1].ack_time) {
    // An ACK stamped earlier than the last one (reordering): only the time moves back.
    points_[1].ack_time = ack_time;
  } else if (ack_time > points_[1].ack_time) {
    // Only a later time opens a new point. ACKs with the same time merge into the latest one,
    // whose byte total is overwritten below.
    points_[0] = points_[1];
    points_[1].ack_time = ack_time;
  }
  points_[1].total_bytes_acked = total_bytes_acked;
}

const AckPoint& RecentAckPoints::LessRecentPoint() const {
  // While the older point has a zero total, the latest one stands in for it.
  return points_[0].total_bytes_acked != 0 ? points_[0] : points_[1];
}

// Returns the bytes acknowledged in the current epoch beyond what the bandwidth explains, or 0
// when a new epoch starts. At 8,000,000 bits per second, 1 ms explains 1,000 bytes: with a
// threshold of 1, an epoch holding 1,500 bytes that gains 600 returns 1,100.
ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool is_new_max_bandwidth, uint64_t round_trip_count,
                                      PacketNumber last_sent_packet_number, PacketNumber last_acked_packet_number,
                                      MonoTime ack_time, ByteCount bytes_acked) {
  if (reduce_extra_acked_on_bandwidth_increase_ && is_new_max_bandwidth) {
    // A higher bandwidth explains more of the saved aggregation: keep only what it does not.
    const ExtraAckedEvent saved[] = {filter_.GetBest(), filter_.GetSecondBest(), filter_.GetThirdBest()};
    filter_.Clear();
    for (ExtraAckedEvent event : saved) {
      const ByteCount expected = BytesFromBandwidthAndTime(bandwidth, event.time_delta);
      // An event of 3,000 bytes in 1 ms keeps 1,000 extra at 16,000,000 bits per second, and is
      // dropped at 24,000,000.
      if (event.bytes_acked <= expected) continue;
      event.extra_acked = event.bytes_acked - expected;
      filter_.Update(event, event.round);
    }
  }

  // Acknowledging a packet sent after the epoch began means a full round has passed; -1 stands for
  // no packet yet.
  const bool force_new_epoch = start_new_aggregation_epoch_after_full_round_ &&
                               last_sent_packet_number_before_epoch_ != -1 && last_acked_packet_number != -1 &&
                               last_acked_packet_number > last_sent_packet_number_before_epoch_;
  if (aggregation_epoch_start_time_ != 0 && !force_new_epoch) {
    const Duration delta = ack_time - aggregation_epoch_start_time_;
    const ByteCount expected = BytesFromBandwidthAndTime(bandwidth, delta);
    // The test uses the bytes from before this ACK, so a single large ACK can't keep an epoch
    // alive that had already fallen back to the expected rate.
    if (aggregation_epoch_bytes_ > ScaleBytes(expected, ack_aggregation_bandwidth_threshold_)) {
      aggregation_epoch_bytes_ += bytes_acked;
      const ByteCount extra = aggregation_epoch_bytes_ - expected;
      filter_.Update(ExtraAckedEvent{extra, aggregation_epoch_bytes_, delta, round_trip_count}, round_trip_count);
      return extra;
    }
  }
  // The ACKs caught up with the bandwidth (or this is the first): a new epoch starts here.
  aggregation_epoch_bytes_ = bytes_acked;
  aggregation_epoch_start_time_ = ack_time;
  last_sent_packet_number_before_epoch_ = last_sent_packet_number;
  ++num_ack_aggregation_epochs_;
  return 0;
}

void MaxAckHeightTracker::Reset(ByteCount new_height, uint64_t new_time) {
  // The seeded event has a height but no bytes or time. If saved events are reduced on a bandwidth
  // increase, the next new maximum therefore drops it.
  filter_.Reset(ExtraAckedEvent{new_height, 0, 0, new_time}, new_time);
}

BandwidthSampler::BandwidthSampler(uint64_t max_ack_height_window) : max_ack_height_tracker_(max_ack_height_window) {
  a0_candidates_.SetBaseCap(256);
}

void BandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimate_avoidance_) return;
  overestimate_avoidance_ = true;
  // An epoch now continues only while its bytes exceed twice the expected amount. Repeated calls
  // return early and leave the threshold alone.
  max_ack_height_tracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void BandwidthSampler::OnPacketSent(MonoTime sent_time, PacketNumber packet_number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool is_retransmittable) {
  last_sent_packet_ = packet_number;
  if (!is_retransmittable) return;
  // Raised before the snapshot is taken, so a packet's total_bytes_sent includes the packet
  // itself.
  total_bytes_sent_ += bytes;
  if (bytes_in_flight == 0) {
    // After a quiet period the first packet measures from its own send: there is no earlier
    // acknowledgement that belongs to this flight.
    last_acked_packet_ack_time_ = sent_time;
    if (overestimate_avoidance_) {
      recent_ack_points_.Clear();
      recent_ack_points_.Update(sent_time, total_bytes_acked_);
      a0_candidates_.Clear();
      a0_candidates_.PushBack(recent_ack_points_.MostRecentPoint());
    }
    // Includes this packet, so the next one's send rate covers only its own bytes: 1,200 bytes
    // sent 1 ms later give 9,600,000 bits per second. The first packet itself has no send interval
    // and gets an infinite send rate, leaving the ACK rate to decide.
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  connection_state_map_.Emplace(
      packet_number, ConnectionStateOnSentPacket{
                         .sent_time = sent_time,
                         .size = bytes,
                         .total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_,
                         .last_acked_packet_sent_time = last_acked_packet_sent_time_,
                         .last_acked_packet_ack_time = last_acked_packet_ack_time_,
                         .send_time_state = SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_,
                                                          total_bytes_lost_, bytes_in_flight + bytes},
                     });
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(
    MonoTime ack_time, std::span<const AckedPacketInfo> acked_packets, std::span<const LostPacketInfo> lost_packets,
    Bandwidth max_bandwidth, Bandwidth estimated_bandwidth_upper_bound, uint64_t round_trip_count) {
  CongestionEventSample sample;
  SendTimeState last_lost_packet_send_state;
  for (const auto& packet : lost_packets) {
    total_bytes_lost_ += packet.bytes_lost;
    // The record stays: RemoveObsoletePackets drops it with the rest.
    if (const auto* entry = connection_state_map_.GetEntry(packet.packet_number)) {
      last_lost_packet_send_state = entry->send_time_state;
    }
  }
  // An event with losses only carries no rate, so the aggregation epoch is left untouched.
  if (acked_packets.empty()) {
    sample.last_packet_send_state = last_lost_packet_send_state;
    return sample;
  }

  SendTimeState last_acked_packet_send_state;
  Bandwidth max_send_rate = 0;
  for (const auto& packet : acked_packets) {
    const BandwidthSample one = OnPacketAcknowledged(ack_time, packet.packet_number);
    if (!one.state_at_send.is_valid) continue;
    last_acked_packet_send_state = one.state_at_send;
    if (one.rtt != 0) sample.sample_rtt = std::min(sample.sample_rtt, one.rtt);
    // The app-limited flag has to come from the same packet as the maximum; on equal rates the
    // earlier packet keeps it.
    if (one.bandwidth > sample.sample_max_bandwidth) {
      sample.sample_max_bandwidth = one.bandwidth;
      sample.sample_is_app_limited = one.state_at_send.is_app_limited;
    }
    // An infinite rate only means that there was no send interval, and it would swamp the maximum.
    if (one.send_rate != kInfiniteBandwidth) max_send_rate = std::max(max_send_rate, one.send_rate);
    // Bytes delivered while this packet was under way: the total now, less the total when it was
    // sent.
    const ByteCount inflight_sample = total_bytes_acked_ - last_acked_packet_send_state.total_bytes_acked;
    sample.sample_max_inflight = std::max(sample.sample_max_inflight, inflight_sample);
  }

  // When both kinds are present, the last element of each span is compared, so the spans need to
  // be in ascending packet order.
  if (!last_lost_packet_send_state.is_valid) {
    sample.last_packet_send_state = last_acked_packet_send_state;
  } else if (!last_acked_packet_send_state.is_valid) {
    sample.last_packet_send_state = last_lost_packet_send_state;
  } else {
    // Whichever of the two was sent last describes the latest state.
    sample.last_packet_send_state = lost_packets.back().packet_number > acked_packets.back().packet_number
                                        ? last_lost_packet_send_state
                                        : last_acked_packet_send_state;
  }

  // Must be decided before max_bandwidth is raised on the next line, or it would always be false.
  const bool is_new_max_bandwidth = sample.sample_max_bandwidth > max_bandwidth;
  max_bandwidth = std::max(max_bandwidth, sample.sample_max_bandwidth);
  if (limit_max_ack_height_tracker_by_send_rate_) {
    // A higher rate raises the bytes the tracker expects, so less is counted as aggregation.
    max_bandwidth = std::max(max_bandwidth, max_send_rate);
  }
  sample.extra_acked =
      OnAckEventEnd(std::min(estimated_bandwidth_upper_bound, max_bandwidth), is_new_max_bandwidth, round_trip_count);
  return sample;
}

// Updates the running totals first and then measures, so a packet that gives no usable sample
// still counts as delivered. The record is not removed here: each packet must be reported as
// acknowledged once, or its bytes would be added again.
BandwidthSample BandwidthSampler::OnPacketAcknowledged(MonoTime ack_time, PacketNumber packet_number) {
  last_acked_packet_ = packet_number;
  const auto* entry = connection_state_map_.GetEntry(packet_number);
  // No record, as for a packet sent as not retransmittable: the invalid sample makes the caller
  // skip it.
  if (entry == nullptr) return {};
  const ConnectionStateOnSentPacket sent = *entry;

  total_bytes_acked_ += sent.size;
  total_bytes_sent_at_last_acked_packet_ = sent.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = sent.sent_time;
  last_acked_packet_ack_time_ = ack_time;
  if (overestimate_avoidance_) recent_ack_points_.Update(ack_time, total_bytes_acked_);

  // The phase ends with the first acknowledged packet numbered above the last one sent when it was
  // declared.
  if (is_app_limited_ && (end_of_app_limited_phase_ == -1 || end_of_app_limited_phase_ < packet_number)) {
    is_app_limited_ = false;
  }
  if (sent.last_acked_packet_sent_time == 0) return {};

  // The rate at which the bytes sent between the last acknowledged packet and this one left.
  const Bandwidth send_rate =
      sent.sent_time > sent.last_acked_packet_sent_time
          ? BandwidthFromDelta(sent.send_time_state.total_bytes_sent - sent.total_bytes_sent_at_last_acked_packet,
                               sent.sent_time - sent.last_acked_packet_sent_time)
          : kInfiniteBandwidth;

  AckPoint a0;
  // Without a chosen candidate, the point is the last acknowledgement known when the packet was
  // sent.
  if (!overestimate_avoidance_ || !ChooseA0Point(sent.send_time_state.total_bytes_acked, a0)) {
    a0 = AckPoint{sent.last_acked_packet_ack_time, sent.send_time_state.total_bytes_acked};
  }
  // An ACK in the same instant as the point it is measured from says nothing about a rate.
  if (ack_time <= a0.ack_time) return {};
  // The lower of the two rates is reported, since compressed ACKs can inflate this one and send
  // bursts the other: 12,000 bytes sent in 1 ms but acknowledged over 2 ms give 48,000,000 bits
  // per second, not 96,000,000.
  const Bandwidth ack_rate = BandwidthFromDelta(total_bytes_acked_ - a0.total_bytes_acked, ack_time - a0.ack_time);
  return BandwidthSample{
      .bandwidth = std::min(send_rate, ack_rate),
      .rtt = ack_time - sent.sent_time,
      .send_rate = send_rate,
      .state_at_send = sent.send_time_state,
  };
}

// Picks the latest candidate whose total does not exceed the bytes acknowledged when the packet
// was sent, falling back to the first if all are larger. Candidates must be in ascending order of
// total. With totals 1,000, 3,000 and 5,000 and an argument of 4,000, it picks 3,000 and drops
// 1,000.
bool BandwidthSampler::ChooseA0Point(ByteCount total_bytes_acked, AckPoint& a0) {
  const int64_t count = a0_candidates_.Len();
  if (count == 0) return false;
  if (count == 1) {
    a0 = a0_candidates_.Front();
    return true;
  }
  for (int64_t i = 1; i < count; ++i) {
    if (a0_candidates_.At(i).total_bytes_acked > total_bytes_acked) {
      a0 = a0_candidates_.At(i - 1);
      // The chosen point stays at the front, because the next packets may need it again.
      for (int64_t dropped = 0; dropped < i - 1; ++dropped) a0_candidates_.PopFront();
      return true;
    }
  }
  a0 = a0_candidates_.Back();
  while (a0_candidates_.Len() > 1) a0_candidates_.PopFront();
  return true;
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth_estimate, bool is_new_max_bandwidth,
                                          uint64_t round_trip_count) {
  const ByteCount newly_acked = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  // Without newly acknowledged bytes the tracker must not run: an empty update could start an
  // epoch of 0 bytes.
  if (newly_acked == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  const ByteCount extra_acked =
      max_ack_height_tracker_.Update(bandwidth_estimate, is_new_max_bandwidth, round_trip_count, last_sent_packet_,
                                     last_acked_packet_, last_acked_packet_ack_time_, newly_acked);
  // A new aggregation epoch starts at the point before this ACK: a candidate A0.
  if (overestimate_avoidance_ && extra_acked == 0) {
    a0_candidates_.PushBack(recent_ack_points_.LessRecentPoint());
  }
  return extra_acked;
}

void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  // With packet 40 sent last, acknowledging 40 keeps the phase and acknowledging 41 ends it. A
  // repeated call moves the end forward.
  end_of_app_limited_phase_ = last_sent_packet_;
}

void BandwidthSampler::RemoveObsoletePackets(PacketNumber least_unacked) {
  // Acknowledged and lost packets keep their records until this call, so it has to follow the
  // least unacknowledged packet or the map keeps growing.
  connection_state_map_.RemoveUpTo(least_unacked);
}

void BandwidthSampler::OnPacketNeutered(PacketNumber packet_number) {
  // The size goes to a total of its own, so a neutered packet counts as neither acknowledged nor
  // lost.
  connection_state_map_.Remove(
      packet_number, [this](const ConnectionStateOnSentPacket& entry) { total_bytes_neutered_ += entry.size; });
}

}  // namespace zelk::quic::congestion
