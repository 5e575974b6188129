// The delivery-rate sampler of the first-generation BBR sender: the same sample as the
// sampler of the BBR sender with profiles (bytes delivered since the packet's send over that
// time, limited by the send rate), without ACK-height tracking or overestimate avoidance, and
// with its records in a hash map that forgets each packet as it is acknowledged or lost.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "kernel/transport/quic/congestion/bandwidth.h"
#include "kernel/transport/quic/congestion/congestion.h"

namespace zelk::quic::congestion {

struct SendTimeStateV1 {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
};

struct ConnectionStateOnSentPacketV1 {
  PacketNumber packet_number = -1;
  MonoTime send_time = 0;
  ByteCount size = 0;
  ByteCount total_bytes_sent_at_last_acked_packet = 0;
  MonoTime last_acked_packet_sent_time = 0;
  MonoTime last_acked_packet_ack_time = 0;
  SendTimeStateV1 send_time_state;
};

struct BandwidthSampleV1 {
  Bandwidth bandwidth = 0;
  Duration rtt = INT64_MAX;  // INT64_MAX: no RTT
  SendTimeStateV1 state_at_send;
};

// The records of the packets in flight, by number.
class ConnectionStates {
 public:
  // False (and no change) when the number is present already.
  bool Insert(const ConnectionStateOnSentPacketV1& state);
  const ConnectionStateOnSentPacketV1* Get(PacketNumber packet_number) const;
  void Remove(PacketNumber packet_number) { states_.erase(packet_number); }
  size_t Size() const { return states_.size(); }

 private:
  std::unordered_map<PacketNumber, ConnectionStateOnSentPacketV1> states_;
};

class BandwidthSamplerV1 {
 public:
  void OnPacketSent(MonoTime sent_time, PacketNumber packet_number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  BandwidthSampleV1 OnPacketAcked(MonoTime ack_time, PacketNumber packet_number);
  // A lost packet: forgotten, counted; returns its send state (invalid when unknown).
  SendTimeStateV1 OnCongestionEvent(PacketNumber packet_number);
  // A packet that left flight without counting as acknowledged or lost: forgotten only.
  void OnPacketAbandoned(PacketNumber packet_number) { connection_stats_.Remove(packet_number); }
  void OnAppLimited();

  bool IsAppLimited() const { return is_app_limited_; }
  ByteCount TotalBytesSent() const { return total_bytes_sent_; }
  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  const ConnectionStates& States() const { return connection_stats_; }

 private:
  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  MonoTime last_acked_packet_sent_time_ = 0;
  MonoTime last_acked_packet_ack_time_ = 0;
  PacketNumber last_send_packet_ = -1;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = -1;
  ConnectionStates connection_stats_;
};

}  // namespace zelk::quic::congestion
