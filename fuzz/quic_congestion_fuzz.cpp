// Every QUIC congestion controller driven by an event script that the input spells out: the
// sends, ACK frames, losses (lost path MTU probes among them), timeouts, datagram-size
// increases and clock jumps that a peer's ACKs and the path can produce, at any timing. First
// byte: the controller and its initial packet size. Checked after every event: the window is
// positive and lets a packet leave with nothing in flight (a controller must never stall an
// idle connection), the next send time is not in the past of the last send, and the pacer has
// a datagram's budget at the time it names (the send loop must not spin).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz/check.h"
#include "kernel/transport/quic/congestion/brutal.h"
#include "kernel/transport/quic/congestion/rtt_stats.h"
#include "kernel/transport/quic/congestion/selection.h"

namespace qc = zelk::quic::congestion;

namespace {

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t U16() { return (static_cast<uint32_t>(Byte()) << 8) | Byte(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

std::unique_ptr<qc::CongestionController> Build(uint8_t choice, qc::ByteCount packet_size) {
  switch (choice % 7) {
    case 0:
      return qc::NewCongestionController("cubic", 0, "", packet_size);
    case 1:
      return qc::NewCongestionController("new_reno", 0, "", packet_size);
    case 2:
      return qc::NewCongestionController("bbr", choice >> 4, "standard", packet_size);
    case 3:
      return qc::NewCongestionController("bbr", choice >> 4, "conservative", packet_size);
    case 4:
      return qc::NewCongestionController("bbr", choice >> 4, "aggressive", packet_size);
    case 5:
      return qc::NewCongestionController("bbr_prime_v1", choice >> 4, "", packet_size);
    default:
      return std::make_unique<qc::BrutalSender>(
          1 + (choice >> 3) * 100'000, (choice & 8) ? qc::BrutalFlavor::kHysteriaV1 : qc::BrutalFlavor::kStandard);
  }
}

struct Outstanding {
  qc::PacketNumber number;
  qc::MonoTime sent;
  qc::ByteCount size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  const uint8_t choice = script.Byte();
  qc::ByteCount datagram = qc::InitialPacketSize(1200 + (script.Byte() % 4) * 84);
  auto controller = Build(choice, datagram);
  qc::RTTStats rtt;
  rtt.SetMaxAckDelay(25 * qc::kMillisecond);
  controller->SetRTTStatsProvider(&rtt);
  controller->SetMaxDatagramSize(datagram);

  qc::MonoTime now = qc::kSecond;
  qc::MonoTime last_sent = 0;
  qc::PacketNumber next = 0;
  qc::ByteCount in_flight = 0;
  std::deque<Outstanding> outstanding;
  int steps = 0;
  while (!script.Done() && steps++ < 4096) {
    const uint8_t op = script.Byte();
    now += static_cast<qc::Duration>(script.Byte()) * 100'000;  // up to 25.5 ms per step
    switch (op % 6) {
      case 0:
      case 1: {  // a burst of sends, if the controller allows them
        const int count = 1 + op / 6 % 16;
        for (int i = 0; i < count && controller->CanSend(in_flight); ++i) {
          const qc::ByteCount bytes = 40 + script.Byte() % (datagram - 39);
          const bool retransmittable = (op & 0x80) == 0 || i > 0;
          controller->OnPacketSent(now, in_flight, next, bytes, retransmittable);
          last_sent = now;
          if (retransmittable) {
            outstanding.push_back({next, now, bytes});
            in_flight += bytes;
          }
          ++next;
        }
        break;
      }
      case 2:
      case 3: {  // an ACK frame: some of the oldest outstanding packets, some of them lost
        if (outstanding.empty()) break;
        const size_t count = std::min<size_t>(outstanding.size(), 1 + script.Byte() % 32);
        const uint32_t lose_mask = script.U16();
        std::vector<qc::AckedPacketInfo> acked;
        std::vector<qc::LostPacketInfo> lost;
        std::vector<Outstanding> abandoned;  // lost path MTU probes
        qc::MonoTime largest_acked_sent = 0;
        for (size_t i = 0; i < count; ++i) {
          const Outstanding packet = outstanding.front();
          outstanding.pop_front();
          if ((lose_mask >> (i % 16)) & 1) {
            if (i == 0 && (op & 0x40)) {
              abandoned.push_back(packet);
            } else {
              lost.push_back({packet.number, packet.size});
            }
          } else {
            acked.push_back({packet.number, packet.size, now});
            largest_acked_sent = packet.sent;
          }
        }
        const qc::ByteCount prior = in_flight;
        for (const auto& p : acked) in_flight -= p.bytes_acked;
        for (const auto& p : lost) in_flight -= p.bytes_lost;
        for (const auto& p : abandoned) in_flight -= p.size;
        if (!acked.empty()) {
          // The peer's reported ACK delay is its own choice.
          rtt.UpdateRTT(now - largest_acked_sent, static_cast<qc::Duration>(script.Byte()) * 100'000);
          controller->MaybeExitSlowStart();
        }
        for (const auto& p : abandoned) controller->OnPacketAbandoned(p.number);
        for (const auto& p : lost) controller->OnCongestionEvent(p.packet_number, p.bytes_lost, prior);
        for (const auto& p : acked) {
          controller->OnPacketAcked(p.packet_number, p.bytes_acked, prior, now);
        }
        controller->OnCongestionEventEx(prior, now, acked, lost);
        break;
      }
      case 4:  // a retransmission timeout
        controller->OnRetransmissionTimeout(op & 0x40);
        break;
      default:
        if (op & 0x80) {  // path MTU discovery found a larger size
          datagram = std::min<qc::ByteCount>(datagram + script.Byte(), 1452);
          controller->SetMaxDatagramSize(datagram);
        } else {  // a long pause
          now += static_cast<qc::Duration>(script.U16()) * qc::kMillisecond;
        }
        break;
    }

    ZELK_FUZZ_CHECK(controller->GetCongestionWindow() > 0, "the window is positive");
    ZELK_FUZZ_CHECK(controller->CanSend(0), "an idle connection may always send");
    const qc::MonoTime next_send = controller->TimeUntilSend(in_flight);
    ZELK_FUZZ_CHECK(next_send == 0 || next_send >= last_sent, "the next send is not before the last");
    ZELK_FUZZ_CHECK(controller->HasPacingBudget(std::max(next_send, std::max(now, last_sent))),
                    "the pacer has a datagram's budget at the time it names");
  }
  return 0;
}
