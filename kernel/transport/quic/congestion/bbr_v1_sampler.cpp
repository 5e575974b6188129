/*
 * Turns the send and ACK times of single packets into bandwidth and RTT samples. OnPacketSent
 * stores with each retransmittable packet a snapshot of the running totals and of the last
 * acknowledged packet, and OnPacketAcked measures what changed since that snapshot. A record is
 * used up by its first ACK or loss, so a repeated report finds nothing and leaves the totals
 * alone.
 */
#include "kernel/transport/quic/congestion/bbr_v1_sampler.h"

#include <algorithm>

namespace zelk::quic::congestion {

bool ConnectionStates::Insert(const ConnectionStateOnSentPacketV1& state) {
  return states_.try_emplace(state.packet_number, state).second;
}

const ConnectionStateOnSentPacketV1* ConnectionStates::Get(PacketNumber packet_number) const {
  const auto it = states_.find(packet_number);
  return it == states_.end() ? nullptr : &it->second;
}

void BandwidthSamplerV1::OnPacketSent(MonoTime sent_time, PacketNumber packet_number, ByteCount bytes,
                                      ByteCount bytes_in_flight, bool is_retransmittable) {
  // Set before the early return, so the mark of OnAppLimited also covers packets that get no
  // record.
  last_send_packet_ = packet_number;
  if (!is_retransmittable) return;
  total_bytes_sent_ += bytes;
  if (bytes_in_flight == 0) {
    // After a quiet period the packet measures from its own send.
    last_acked_packet_ack_time_ = sent_time;
    // The total already includes this packet, so its send interval is empty and OnPacketAcked lets
    // the ACK rate alone decide.
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  connection_stats_.Insert(ConnectionStateOnSentPacketV1{
      .packet_number = packet_number,
      .send_time = sent_time,
      .size = bytes,
      .total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_,
      .last_acked_packet_sent_time = last_acked_packet_sent_time_,
      .last_acked_packet_ack_time = last_acked_packet_ack_time_,
      .send_time_state = {true, is_app_limited_, total_bytes_sent_, total_bytes_acked_, total_bytes_lost_},
  });
}

BandwidthSampleV1 BandwidthSamplerV1::OnPacketAcked(MonoTime ack_time, PacketNumber packet_number) {
  const auto* found = connection_stats_.Get(packet_number);
  if (found == nullptr) return {};
  // Copied because Remove erases the map entry that found points into.
  const ConnectionStateOnSentPacketV1 sent = *found;
  connection_stats_.Remove(packet_number);

  total_bytes_acked_ += sent.size;
  total_bytes_sent_at_last_acked_packet_ = sent.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = sent.send_time;
  last_acked_packet_ack_time_ = ack_time;
  // Only a packet sent after the mark ends the phase: with the mark at 7, the ACK of 7 keeps it
  // and the ACK of 8 clears it.
  if (is_app_limited_ && end_of_app_limited_phase_ < packet_number) is_app_limited_ = false;

  BandwidthSampleV1 sample{.state_at_send = sent.send_time_state};
  if (sent.last_acked_packet_sent_time == 0 || sent.last_acked_packet_ack_time >= ack_time) {
    return sample;  // no interval to measure over
  }
  const Bandwidth send_rate =
      sent.last_acked_packet_sent_time >= sent.send_time
          ? kInfiniteBandwidth
          : BandwidthFromDelta(sent.send_time_state.total_bytes_sent - sent.total_bytes_sent_at_last_acked_packet,
                               sent.send_time - sent.last_acked_packet_sent_time);
  // The acknowledged total was raised above, so the rate counts this packet as well as those
  // acknowledged since it was sent.
  const Bandwidth ack_rate = BandwidthFromDelta(total_bytes_acked_ - sent.send_time_state.total_bytes_acked,
                                                ack_time - sent.last_acked_packet_ack_time);
  sample.bandwidth = std::min(send_rate, ack_rate);
  sample.rtt = ack_time - sent.send_time;
  return sample;
}

SendTimeStateV1 BandwidthSamplerV1::OnCongestionEvent(PacketNumber packet_number) {
  const auto* found = connection_stats_.Get(packet_number);
  if (found == nullptr) return {};
  const SendTimeStateV1 state = found->send_time_state;
  // Read through found before Remove, which ends the record's life.
  total_bytes_lost_ += found->size;
  connection_stats_.Remove(packet_number);
  return state;
}

void BandwidthSamplerV1::OnAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_send_packet_;
}

}  // namespace zelk::quic::congestion
