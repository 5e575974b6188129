// A deterministic model of one QUIC sender on a path, for the congestion controllers' tests
// and benchmarks: a bulk sender that always has data, a bottleneck link (rate, one-way delay,
// a drop-tail queue, random loss drawn from a seeded generator), a receiver that acknowledges
// what arrives, and the sender's side of loss detection (RFC 9002: packet and time
// thresholds, and a probe timeout that gives up everything in flight). It drives the
// controller through its interface in the order a QUIC connection does and reports what
// arrived. Time is simulated; nothing sleeps.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kernel/transport/quic/congestion/congestion.h"
#include "kernel/transport/quic/congestion/rtt_stats.h"

namespace zelk::quic::congestion::testing {

struct PathConfig {
  int64_t bottleneck_bytes_per_second = 12'500'000;  // 100 Mbit/s
  Duration one_way_delay = 25 * kMillisecond;        // each direction: RTT = 2 x this
  ByteCount queue_limit = 0;                         // drop-tail queue at the bottleneck; 0 = one BDP
  double random_loss = 0;                            // share of packets lost before the queue
  uint64_t seed = 1;
  ByteCount packet_size = 1252;               // every packet of the bulk transfer
  int ack_every = 2;                          // the receiver acknowledges every n-th packet...
  Duration max_ack_delay = 5 * kMillisecond;  // ...or this long after the first unacked one
  Duration duration = 10 * kSecond;
};

// One ACK frame as the controller saw it, for tests that follow the window.
struct AckEventTrace {
  MonoTime time = 0;
  size_t acked = 0;
  size_t lost = 0;
  ByteCount window_before = 0;
  ByteCount window_after = 0;
  bool in_recovery = false;
  bool in_slow_start = false;
};

struct PathResult {
  ByteCount bytes_delivered = 0;  // distinct packets' bytes that reached the receiver
  int64_t packets_sent = 0;
  int64_t packets_lost_random = 0;
  int64_t packets_dropped_queue = 0;
  int64_t packets_declared_lost = 0;
  int64_t timeouts = 0;
  ByteCount max_window = 0;
  ByteCount max_queue = 0;
  Duration simulated = 0;
  // Delivered bytes per second of simulated time.
  double Goodput() const;
  // Goodput as a share of the bottleneck rate.
  double Utilisation(const PathConfig& config) const;
};

class PathSimulator {
 public:
  using Observer = std::function<void(const AckEventTrace&)>;

  PathSimulator(PathConfig config, CongestionController& controller);

  // Calls observer after every ACK frame the controller was given.
  void SetObserver(Observer observer) { observer_ = std::move(observer); }
  // Runs until config.duration of simulated time has passed; may be called again to go on
  // for another `duration`.
  PathResult Run();
  // Delivered bytes counted from `from` on (to skip the start-up).
  ByteCount DeliveredSince(MonoTime from) const;
  MonoTime Now() const { return now_; }
  const RTTStats& Stats() const { return rtt_stats_; }

 private:
  struct SentPacket {
    PacketNumber number;
    MonoTime sent_time;
    ByteCount size;
    bool acked = false;
    bool lost = false;
  };
  struct Event {
    MonoTime time = 0;
    uint64_t order = 0;  // set by Schedule: events of one instant run in the order scheduled
    enum Kind { kSenderWake, kPacketArrives, kAckTimer, kAckArrives, kProbeTimeout };
    Kind kind = kSenderWake;
    PacketNumber number = -1;  // kPacketArrives
    uint64_t generation = 0;   // kAckTimer, kProbeTimeout: stale when it moved on
    size_t ack = 0;            // kAckArrives: its numbers' slot in acks_in_flight_
    ByteCount size = 0;        // kPacketArrives
    bool operator>(const Event& other) const { return time != other.time ? time > other.time : order > other.order; }
  };

  void Schedule(Event event);
  // The queue the earliest event waits in (kInOrderQueues: the heap); -1 when none waits.
  int Earliest() const;
  void TrySend();
  void Transmit(PacketNumber number, ByteCount size);
  void OnPacketArrives(PacketNumber number);
  void SendAck();
  void OnAckArrives(const std::vector<PacketNumber>& numbers);
  void OnProbeTimeout();
  void ArmProbeTimer();
  void RequestWake(MonoTime at);
  bool DrawRandomLoss();
  void ReportAckEvent(ByteCount prior_in_flight, const std::vector<AckedPacketInfo>& acked,
                      const std::vector<LostPacketInfo>& lost);

  PathConfig config_;
  CongestionController& controller_;
  RTTStats rtt_stats_;
  Observer observer_;
  uint64_t rng_state_;

  MonoTime now_;
  MonoTime end_ = 0;
  uint64_t order_ = 0;
  // Events in the order of their times, as scheduled: a packet's arrival behind the link, an
  // ACK's arrival and the receiver's ACK timer are each scheduled at a time no earlier than the
  // one before, so they wait in queues of their own (one that would come earlier than its queue's
  // last goes to the heap); the rest in a heap. The next event is the earliest of the heads, by
  // time and then by the order scheduled, as one heap of them all would give it.
  struct EventQueue {
    std::vector<Event> events;
    size_t head = 0;
    bool Empty() const { return head == events.size(); }
    const Event& Front() const { return events[head]; }
    Event Pop();
  };
  enum { kArrivals, kAcks, kAckTimers, kInOrderQueues };
  EventQueue in_order_[kInOrderQueues];
  // A heap ordered by Event::operator>. Its events stay small and trivially copied, as the
  // heap moves each of them many times: an ACK's numbers wait in a slot of their own.
  std::vector<Event> queue_;
  std::vector<std::vector<PacketNumber>> acks_in_flight_;
  std::vector<size_t> free_ack_slots_;

  // Sender.
  PacketNumber next_number_ = 0;
  std::vector<SentPacket> sent_;        // in number order; acked or lost ones dropped from front
  PacketNumber first_outstanding_ = 0;  // packets below it are acknowledged or lost
  ByteCount bytes_in_flight_ = 0;
  PacketNumber largest_acked_ = -1;
  MonoTime wake_at_ = 0;  // 0: no wake pending
  uint64_t wake_generation_ = 0;
  MonoTime last_ack_eliciting_sent_ = 0;
  bool probe_timer_pending_ = false;
  int probe_count_ = 0;

  // Link: the bottleneck is busy until link_free_at_.
  MonoTime link_free_at_ = 0;

  // Receiver.
  std::vector<PacketNumber> unacked_received_;
  PacketNumber largest_received_ = -1;
  uint64_t ack_timer_generation_ = 0;
  std::vector<bool> received_;
  std::vector<std::pair<MonoTime, ByteCount>> deliveries_;

  PathResult result_;
};

}  // namespace zelk::quic::congestion::testing
