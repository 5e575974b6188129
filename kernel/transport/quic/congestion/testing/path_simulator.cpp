/*
 * Drives a congestion controller over a simulated path in virtual time: a sender, a bottleneck
 * link with a finite queue, a receiver that acknowledges, and the sender's loss detection. Run
 * takes the earliest event, moves the clock to it and calls its handler, which may schedule more.
 * TrySend passes packets to Transmit, which drops them or schedules their arrival; OnPacketArrives
 * batches numbers for SendAck, and OnAckArrives reports acknowledged and lost packets to the
 * controller, after which TrySend runs again. The packet records in sent_ and bytes_in_flight_
 * link these steps and must change together.
 */
#include "kernel/transport/quic/congestion/testing/path_simulator.h"

#include <algorithm>
#include <utility>

namespace zelk::quic::congestion::testing {
namespace {

// The clock starts here: a time of 0 means "never" to the controllers.
constexpr MonoTime kStartTime = kSecond;
// RFC 9002 6.1: the packet and time thresholds of loss detection.
constexpr PacketNumber kPacketThreshold = 3;
constexpr int64_t kTimeThresholdNumerator = 9;
constexpr int64_t kTimeThresholdDenominator = 8;

// Advances the state and mixes it into 64 bits. The sequence depends on the seed alone, so random
// losses can be repeated.
uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

double PathResult::Goodput() const {
  if (simulated <= 0) return 0;
  return static_cast<double>(bytes_delivered) * kSecond / static_cast<double>(simulated);
}

double PathResult::Utilisation(const PathConfig& config) const {
  return Goodput() / static_cast<double>(config.bottleneck_bytes_per_second);
}

PathSimulator::PathSimulator(PathConfig config, CongestionController& controller)
    : config_(config), controller_(controller), rng_state_(config.seed), now_(kStartTime) {
  // Without a configured limit the queue holds one round trip of the bottleneck rate: 1,250,000
  // bytes/s with 20 ms each way gives 50,000 bytes. The 128-bit product leaves room for high rates
  // times long delays.
  if (config_.queue_limit <= 0) {
    config_.queue_limit = static_cast<ByteCount>(static_cast<__int128>(config_.bottleneck_bytes_per_second) * 2 *
                                                 config_.one_way_delay / kSecond);
  }
  rtt_stats_.SetMaxAckDelay(config_.max_ack_delay);
  controller_.SetRTTStatsProvider(&rtt_stats_);
  controller_.SetMaxDatagramSize(config_.packet_size);
}

void PathSimulator::Schedule(Event event) {
  event.order = order_++;
  // Arrivals, ACKs and ACK timers are mostly scheduled in time order, so they go to plain queues
  // that need no heap operations. Sender wakes and probe timeouts go to the heap.
  const int in_order = event.kind == Event::kPacketArrives ? kArrivals
                       : event.kind == Event::kAckArrives  ? kAcks
                       : event.kind == Event::kAckTimer    ? kAckTimers
                                                           : -1;
  if (in_order >= 0) {
    auto& events = in_order_[in_order].events;
    // An event earlier than the queue's last one would break its order: the heap takes it.
    if (events.empty() || events.back().time <= event.time) {
      events.push_back(event);
      return;
    }
  }
  queue_.push_back(event);
  std::push_heap(queue_.begin(), queue_.end(), std::greater<>{});
}

// Must not be called on an empty queue. Popped events stay in front of head until they number at
// least 4096 and make up half of the vector, so that the cost of moving the rest is spread over
// many pops.
PathSimulator::Event PathSimulator::EventQueue::Pop() {
  const Event event = events[head++];
  if (head == events.size()) {
    events.clear();
    head = 0;
  } else if (head >= 4096 && 2 * head >= events.size()) {
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
  return event;
}

// Compares the heads of all queues. Returns the index of an in-order queue, kInOrderQueues for the
// heap, or -1 when no event is left.
int PathSimulator::Earliest() const {
  const Event* earliest = queue_.empty() ? nullptr : &queue_.front();
  int from = earliest ? kInOrderQueues : -1;
  for (int i = 0; i < kInOrderQueues; ++i) {
    if (in_order_[i].Empty()) continue;
    const Event& head = in_order_[i].Front();
    if (!earliest || *earliest > head) {
      earliest = &head;
      from = i;
    }
  }
  return from;
}

// Events after end_ are checked before being popped and stay queued, so another call carries on
// from there. result_ is not cleared between calls: its counters and simulated time add up.
PathResult PathSimulator::Run() {
  const MonoTime start = now_;
  end_ = now_ + config_.duration;
  TrySend();
  for (int from = Earliest(); from >= 0; from = Earliest()) {
    Event event;
    if (from == kInOrderQueues) {
      if (queue_.front().time > end_) break;
      std::pop_heap(queue_.begin(), queue_.end(), std::greater<>{});
      event = queue_.back();
      queue_.pop_back();
    } else {
      if (in_order_[from].Front().time > end_) break;
      event = in_order_[from].Pop();
    }
    now_ = event.time;
    switch (event.kind) {
      case Event::kSenderWake:
        // RequestWake raises the generation when it replaces a wake, which makes the older event
        // void; this break leaves the switch, not the loop.
        if (event.generation != wake_generation_) break;
        wake_at_ = 0;
        TrySend();
        break;
      case Event::kPacketArrives:
        OnPacketArrives(event.number);
        break;
      case Event::kAckTimer:
        if (event.generation == ack_timer_generation_ && !unacked_received_.empty()) SendAck();
        break;
      case Event::kAckArrives: {
        // The list is taken out before its slot is freed, so a later SendAck can reuse the slot.
        const std::vector<PacketNumber> numbers = std::exchange(acks_in_flight_[event.ack], {});
        free_ack_slots_.push_back(event.ack);
        OnAckArrives(numbers);
        TrySend();
        break;
      }
      case Event::kProbeTimeout:
        probe_timer_pending_ = false;
        OnProbeTimeout();
        TrySend();
        break;
    }
  }
  // Idle time after the last event counts too, which lowers Goodput accordingly.
  now_ = end_;
  result_.simulated += now_ - start;
  return result_;
}

ByteCount PathSimulator::DeliveredSince(MonoTime from) const {
  ByteCount total = 0;
  for (const auto& [time, size] : deliveries_) {
    if (time >= from) total += size;
  }
  return total;
}

void PathSimulator::RequestWake(MonoTime at) {
  at = std::max(at, now_ + 1000);  // never spin at one instant
  // A pending wake that is no later is enough, since TrySend asks again if the budget is still
  // short. An earlier request supersedes the pending one.
  if (wake_at_ != 0 && wake_at_ <= at) return;
  wake_at_ = at;
  Schedule(Event{.time = at, .kind = Event::kSenderWake, .generation = ++wake_generation_});
}

// Sends until the window or the pacer refuses. Only the pacer needs a wake; a full window is
// retried when an ACK or a probe timeout is handled.
void PathSimulator::TrySend() {
  while (controller_.CanSend(bytes_in_flight_)) {
    if (!controller_.HasPacingBudget(now_)) {
      RequestWake(controller_.TimeUntilSend(bytes_in_flight_));
      return;
    }
    const PacketNumber number = next_number_++;
    const ByteCount size = config_.packet_size;
    // The controller gets the bytes in flight without this packet, so the addition comes after the
    // call.
    controller_.OnPacketSent(now_, bytes_in_flight_, number, size, true);
    bytes_in_flight_ += size;
    sent_.push_back(SentPacket{number, now_, size});
    last_ack_eliciting_sent_ = now_;
    ++result_.packets_sent;
    result_.max_window = std::max(result_.max_window, controller_.GetCongestionWindow());
    Transmit(number, size);
    ArmProbeTimer();
  }
}

bool PathSimulator::DrawRandomLoss() {
  if (config_.random_loss <= 0) return false;
  // The top 53 bits scaled by 2^-53 give a value in [0, 1), so a loss rate of 1 drops every
  // packet.
  const double draw = static_cast<double>(SplitMix64(rng_state_) >> 11) * 0x1.0p-53;
  return draw < config_.random_loss;
}

// A dropped packet stays in bytes_in_flight_ until loss detection or a probe timeout gives it up.
// Random loss strikes before the bottleneck and takes no queue space.
void PathSimulator::Transmit(PacketNumber number, ByteCount size) {
  if (DrawRandomLoss()) {
    ++result_.packets_lost_random;
    return;
  }
  const int64_t rate = config_.bottleneck_bytes_per_second;
  const MonoTime busy_until = std::max(now_, link_free_at_);
  // The backlog is the link's remaining busy time turned into bytes. At 1,250,000 bytes/s, 8 ms of
  // it is 10,000 bytes, and a 1280-byte packet extends it by 1.024 ms.
  const auto backlog = static_cast<ByteCount>(static_cast<__int128>(busy_until - now_) * rate / kSecond);
  if (backlog + size > config_.queue_limit) {
    ++result_.packets_dropped_queue;
    return;
  }
  result_.max_queue = std::max(result_.max_queue, backlog + size);
  link_free_at_ = busy_until + static_cast<Duration>(static_cast<__int128>(size) * kSecond / rate);
  Schedule(Event{
      .time = link_free_at_ + config_.one_way_delay, .kind = Event::kPacketArrives, .number = number, .size = size});
}

void PathSimulator::OnPacketArrives(PacketNumber number) {
  if (static_cast<size_t>(number) >= received_.size()) {
    received_.resize(std::max(static_cast<size_t>(number) + 1, 2 * received_.size()), false);
  }
  if (!received_[number]) {
    received_[number] = true;
    const ByteCount size = sent_[number].size;
    result_.bytes_delivered += size;
    deliveries_.emplace_back(now_, size);
  }
  // A gap is reported at once (RFC 9000 13.2.1), so that the sender detects the loss soon.
  const bool out_of_order = number != largest_received_ + 1;
  // Updated after the gap test, which needs the previous largest number: 5 arriving after 3 is out
  // of order and acknowledged at once.
  largest_received_ = std::max(largest_received_, number);
  unacked_received_.push_back(number);
  if (out_of_order || static_cast<int>(unacked_received_.size()) >= config_.ack_every) {
    SendAck();
  } else if (unacked_received_.size() == 1) {
    // Only the first packet of a batch starts the timer, so later ones cannot postpone the ACK.
    Schedule(
        Event{.time = now_ + config_.max_ack_delay, .kind = Event::kAckTimer, .generation = ack_timer_generation_});
  }
}

void PathSimulator::SendAck() {
  // Voids the timer of the batch being sent now. ACKs have no loss or queue, just the one-way
  // delay.
  ++ack_timer_generation_;
  size_t slot = acks_in_flight_.size();
  if (free_ack_slots_.empty()) {
    acks_in_flight_.emplace_back();
  } else {
    slot = free_ack_slots_.back();
    free_ack_slots_.pop_back();
  }
  acks_in_flight_[slot] = std::exchange(unacked_received_, {});
  Schedule(Event{.time = now_ + config_.one_way_delay, .kind = Event::kAckArrives, .ack = slot});
}

void PathSimulator::OnAckArrives(const std::vector<PacketNumber>& numbers) {
  // Taken before anything is subtracted, because the controller calls below all report the amount
  // in flight before this ACK.
  const ByteCount prior_in_flight = bytes_in_flight_;
  std::vector<AckedPacketInfo> acked;
  PacketNumber largest_new = -1;
  for (PacketNumber number : numbers) {
    SentPacket& packet = sent_[number];
    if (packet.acked || packet.lost) continue;  // a late copy of a packet given up on
    packet.acked = true;
    bytes_in_flight_ -= packet.size;
    acked.push_back({number, packet.size, now_});
    largest_new = std::max(largest_new, number);
  }
  if (acked.empty()) return;
  std::sort(acked.begin(), acked.end(), [](const auto& a, const auto& b) { return a.packet_number < b.packet_number; });
  probe_count_ = 0;
  // An RTT sample is taken only when the largest acknowledged number advances. The ACK delay
  // passed is 0, so the receiver's waiting time stays in the sample.
  if (largest_new > largest_acked_) {
    largest_acked_ = largest_new;
    rtt_stats_.UpdateRTT(now_ - sent_[largest_new].sent_time, 0);
    controller_.MaybeExitSlowStart();
  }

  // Loss detection over the packets still outstanding below the largest acknowledged.
  std::vector<LostPacketInfo> lost;
  // With a latest RTT of 80 ms and a smoothed one of 64 ms, a packet counts as late after 90 ms.
  const Duration loss_delay = std::max(
      std::max(rtt_stats_.LatestRTT(), rtt_stats_.SmoothedRTT()) * kTimeThresholdNumerator / kTimeThresholdDenominator,
      kMillisecond);
  for (PacketNumber number = first_outstanding_; number < largest_acked_; ++number) {
    SentPacket& packet = sent_[number];
    if (packet.acked || packet.lost) continue;
    // With 10 as the largest acknowledged, 7 is lost by number, while 8 and 9 must be old enough.
    // No timer repeats this test; it waits for the next ACK with new packets.
    if (largest_acked_ - number >= kPacketThreshold || packet.sent_time <= now_ - loss_delay) {
      packet.lost = true;
      bytes_in_flight_ -= packet.size;
      lost.push_back({number, packet.size});
    }
  }
  while (first_outstanding_ < next_number_ && (sent_[first_outstanding_].acked || sent_[first_outstanding_].lost)) {
    ++first_outstanding_;
  }

  const ByteCount window_before = controller_.GetCongestionWindow();
  // Losses are reported before acknowledgements, then both lists together once.
  for (const auto& packet : lost) {
    controller_.OnCongestionEvent(packet.packet_number, packet.bytes_lost, prior_in_flight);
  }
  for (const auto& packet : acked) {
    controller_.OnPacketAcked(packet.packet_number, packet.bytes_acked, prior_in_flight, now_);
  }
  controller_.OnCongestionEventEx(prior_in_flight, now_, acked, lost);
  result_.packets_declared_lost += static_cast<int64_t>(lost.size());
  if (observer_) {
    observer_(AckEventTrace{now_, acked.size(), lost.size(), window_before, controller_.GetCongestionWindow(),
                            controller_.InRecovery(), controller_.InSlowStart()});
  }
}

// One probe event is pending at a time and sends do not move it; OnProbeTimeout works out the
// current deadline when it fires. The shift doubles the timeout per unanswered probe: 100 ms
// becomes 400 ms at a count of 2.
void PathSimulator::ArmProbeTimer() {
  if (probe_timer_pending_ || bytes_in_flight_ == 0) return;
  probe_timer_pending_ = true;
  Schedule(
      Event{.time = last_ack_eliciting_sent_ + (rtt_stats_.PTO(true) << probe_count_), .kind = Event::kProbeTimeout});
}

void PathSimulator::OnProbeTimeout() {
  if (bytes_in_flight_ == 0) return;
  const MonoTime deadline = last_ack_eliciting_sent_ + (rtt_stats_.PTO(true) << probe_count_);
  if (deadline > now_) {  // something was sent since the timer was armed
    probe_timer_pending_ = true;
    Schedule(Event{.time = deadline, .kind = Event::kProbeTimeout});
    return;
  }
  // Nothing came back for a whole probe timeout: everything in flight is given up, as a
  // connection does once its probes are acknowledged and the rest is declared lost.
  ++result_.timeouts;
  ++probe_count_;
  controller_.OnRetransmissionTimeout(true);
  const ByteCount prior_in_flight = bytes_in_flight_;
  std::vector<LostPacketInfo> lost;
  // Unlike the scan in OnAckArrives, this one also covers packets above the largest acknowledged.
  for (PacketNumber number = first_outstanding_; number < next_number_; ++number) {
    SentPacket& packet = sent_[number];
    if (packet.acked || packet.lost) continue;
    packet.lost = true;
    bytes_in_flight_ -= packet.size;
    lost.push_back({number, packet.size});
  }
  // Nothing below next_number_ is outstanding now. A late ACK for these packets is ignored through
  // their lost flag.
  first_outstanding_ = next_number_;
  for (const auto& packet : lost) {
    controller_.OnCongestionEvent(packet.packet_number, packet.bytes_lost, prior_in_flight);
  }
  controller_.OnCongestionEventEx(prior_in_flight, now_, {}, lost);
  result_.packets_declared_lost += static_cast<int64_t>(lost.size());
}

}  // namespace zelk::quic::congestion::testing
