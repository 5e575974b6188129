// The congestion controller of a QUIC connection: the one object to which the connection's
// sent-packet handler hands every congestion decision (how much may be in flight, when the
// next packet may leave) and every event that feeds those decisions (a packet sent, an ACK
// frame, a loss, a retransmission timeout, a new path MTU).
//
// The senders of this package implement it: Brutal (brutal.h), CUBIC and NewReno (cubic.h),
// the BBR sender with profiles (bbr.h) and the first-generation BBR sender (bbr_v1.h).
// selection.h builds one of them from a configuration name.
//
// How the QUIC layer drives a controller:
// - Ownership: the connection owns its controller (std::unique_ptr) for its whole life; one
//   controller never serves two connections. The controller keeps a plain pointer to the
//   connection's RTT statistics, which must outlive it (the connection owns both).
// - Threads: every call comes from the connection's own strand, never from two threads at
//   once, so no controller takes a lock. A controller does no I/O and reads no clock: every
//   time it needs comes in as an argument.
// - Order: SetRTTStatsProvider first, once, right after the controller is installed, then
//   SetMaxDatagramSize with the connection's current size (the controller's pacer counts in
//   that size; until then it may name send times at which HasPacingBudget still says no);
//   then the other operations at the moments their comments name, for the rest of the
//   connection.
//
// The calls of one ACK frame, in this order:
//   1. the RTT statistics take the frame's sample (when its largest acknowledged is new);
//   2. MaybeExitSlowStart() (only after a new sample);
//   3. OnCongestionEvent(...) for each packet that loss detection now declares lost;
//   4. OnPacketAcked(...) for each newly acknowledged packet, in ascending order;
//   5. OnCongestionEventEx(...) once, with both lists.
// A probe timer that fires calls OnRetransmissionTimeout; a loss timer that declares packets
// lost calls 3 and 5 with an empty acknowledged list. A lost path MTU probe is not a loss of
// steps 3 and 5: it comes as OnPacketAbandoned. Sending: CanSend, then HasPacingBudget (or
// TimeUntilSend to arm the pacing timer), then OnPacketSent once the packet left.
//
// Units: times are monotonic nanosecond counts (MonoTime, 0 = never / now, see each
// operation); durations are nanoseconds; sizes and windows are signed 64-bit byte counts.
#pragma once

#include <cstdint>
#include <span>

namespace zelk::quic::congestion {

// A point on the connection's monotonic clock, in nanoseconds. 0 means never (or, as the
// result of TimeUntilSend, now).
using MonoTime = int64_t;
// A length of time in nanoseconds.
using Duration = int64_t;
// A byte count: packet sizes, bytes in flight, windows.
using ByteCount = int64_t;
// A QUIC packet number; -1 means none.
using PacketNumber = int64_t;

inline constexpr Duration kMillisecond = 1'000'000;
inline constexpr Duration kSecond = 1'000'000'000;

// Read access to the connection's RTT estimates (RFC 9002 section 5), kept current by the QUIC
// layer as ACKs arrive. Each value is 0 until the first RTT sample. rtt_stats.h has the
// estimator that a QUIC layer may keep.
class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  // The RTT of the most recent sample (ack time minus send time of the largest acknowledged).
  virtual Duration LatestRTT() const = 0;
  // The exponentially weighted average of the samples, adjusted for the peer's ACK delay.
  virtual Duration SmoothedRTT() const = 0;
  // The smallest sample seen on the path.
  virtual Duration MinRTT() const = 0;
  // The mean deviation of the samples (rttvar).
  virtual Duration MeanDeviation() const = 0;
  // The peer's max_ack_delay transport parameter.
  virtual Duration MaxAckDelay() const = 0;
};

// One packet that an ACK frame newly acknowledged.
struct AckedPacketInfo {
  PacketNumber packet_number = -1;
  ByteCount bytes_acked = 0;  // the packet's size as it was counted in flight
  MonoTime receive_time = 0;  // when the ACK frame that acknowledged it arrived
};

// One packet that loss detection declared lost.
struct LostPacketInfo {
  PacketNumber packet_number = -1;
  ByteCount bytes_lost = 0;
};

class CongestionController {
 public:
  virtual ~CongestionController() = default;

  // Gives the controller the connection's RTT statistics. Called once, right after the
  // controller is installed and before any other call. The pointer stays valid for the
  // controller's whole life.
  virtual void SetRTTStatsProvider(const RTTStatsProvider* rtt_stats) = 0;

  // The time at which the next packet may leave according to the pacer; 0 means now. Called
  // by the send loop whenever it has something to send and CanSend said yes, to arm its
  // pacing timer. bytes_in_flight: the bytes currently counted in flight.
  virtual MonoTime TimeUntilSend(ByteCount bytes_in_flight) = 0;

  // Whether a full-sized packet may leave at `now`. Called by the send loop before each
  // packet it builds; false means wait until TimeUntilSend.
  virtual bool HasPacingBudget(MonoTime now) = 0;

  // A packet left. Called for every packet sent, right after it was handed to the socket:
  // sent_time is when it left, bytes_in_flight the bytes in flight *before* this packet,
  // bytes its size, is_retransmittable whether it carries frames that would be retransmitted
  // (an ACK-only packet does not; it is not counted in flight).
  virtual void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                            bool is_retransmittable) = 0;

  // Whether the congestion window allows another packet on top of bytes_in_flight. Called
  // by the send loop before each packet that would count in flight.
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;

  // The congestion window in bytes. Called for statistics and by CanSend's callers that
  // want to size a burst.
  virtual ByteCount GetCongestionWindow() = 0;

  // A new RTT sample was taken. Called after the RTT statistics were updated from an ACK
  // frame and before the per-packet acknowledgements of that frame, so that a delay-based
  // slow-start exit sees the newest RTT.
  virtual void MaybeExitSlowStart() = 0;

  // Per-packet form of an ACK: called once for each newly acknowledged packet of an ACK
  // frame, in ascending packet-number order, after loss detection ran for that frame.
  // prior_in_flight: the bytes in flight before the frame was processed; event_time: when
  // the frame arrived.
  virtual void OnPacketAcked(PacketNumber packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             MonoTime event_time) = 0;

  // Per-packet form of a loss: called once for each packet declared lost, before the
  // acknowledgements of the same frame. prior_in_flight as above.
  virtual void OnCongestionEvent(PacketNumber packet_number, ByteCount lost_bytes, ByteCount prior_in_flight) = 0;

  // Whole-frame form: called once per received ACK frame that acknowledged or lost
  // something (never with both lists empty), after the per-packet calls of that frame.
  // prior_in_flight: bytes in flight before the frame; event_time: when it arrived. The
  // lists are in ascending packet-number order and live only for the call.
  // Each controller does its work either in the per-packet forms or in this one and leaves
  // the other empty; the QUIC layer always makes both kinds of call.
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                                   std::span<const AckedPacketInfo> acked_packets,
                                   std::span<const LostPacketInfo> lost_packets) = 0;

  // The retransmission (probe) timer fired. packets_retransmitted: whether the timeout made
  // the connection retransmit data (as opposed to sending a probe only).
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;

  // A packet left flight neither acknowledged nor lost to congestion: a path MTU probe that
  // was declared lost (RFC 9000 section 14.4). The controller forgets what it kept of it.
  virtual void OnPacketAbandoned(PacketNumber packet_number) = 0;

  // The path's maximum datagram size: called once after installation with the connection's
  // initial size and again whenever path MTU discovery raises it. The QUIC layer never
  // lowers it; the window-based controllers treat a smaller size as a programming error
  // (std::logic_error).
  virtual void SetMaxDatagramSize(ByteCount size) = 0;

  // Whether the controller is in slow start (statistics and logging).
  virtual bool InSlowStart() = 0;
  // Whether the controller is in a loss-recovery period (statistics and logging).
  virtual bool InRecovery() = 0;
};

}  // namespace zelk::quic::congestion
