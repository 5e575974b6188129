// The per-event cost of each QUIC congestion controller: one iteration is what a bulk
// sender's connection asks of its controller for one packet in steady state (CanSend,
// HasPacingBudget, OnPacketSent) and for the ACK frame that acknowledges an earlier packet
// (the RTT update, MaybeExitSlowStart, the per-packet and the whole-frame ACK calls), with one
// packet in 100 declared lost. The window is kept full by a pipe of 400 packets (a 50 ms path
// at 100 Mbit/s). "fixed" is a controller that decides nothing: the driving loop's own cost,
// the baseline of the ratios.
//
// A second group runs the deterministic path model of the tests for 10 simulated seconds on
// the 100 Mbit/s, 50 ms, 1 %-loss path, for the cost of a whole simulated transfer.
//
//   build/bench/quic_congestion_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kernel/transport/quic/congestion/brutal.h"
#include "kernel/transport/quic/congestion/rtt_stats.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/quic/congestion/testing/path_simulator.h"

namespace {

using namespace zelk::quic::congestion;

constexpr ByteCount kPacket = 1252;
constexpr int kPipePackets = 400;
constexpr Duration kRtt = 50 * kMillisecond;
constexpr Duration kPacketGap = kPacket * kSecond / 12'500'000;  // 100 Mbit/s

// Decides nothing: always room, always budget.
class FixedWindow final : public CongestionController {
 public:
  void SetRTTStatsProvider(const RTTStatsProvider*) override {}
  MonoTime TimeUntilSend(ByteCount) override { return 0; }
  bool HasPacingBudget(MonoTime) override { return true; }
  void OnPacketSent(MonoTime, ByteCount, PacketNumber, ByteCount, bool) override {}
  bool CanSend(ByteCount) override { return true; }
  ByteCount GetCongestionWindow() override { return 1 << 30; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}
  void OnRetransmissionTimeout(bool) override {}
  void OnPacketAbandoned(PacketNumber) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  bool InSlowStart() override { return false; }
  bool InRecovery() override { return false; }
};

std::unique_ptr<CongestionController> MakeController(const std::string& name) {
  if (name == "fixed") return std::make_unique<FixedWindow>();
  if (name == "brutal") return NewBrutalSender(12'500'000);
  return NewCongestionController(name, 32, "standard", kPacket);
}

void BM_PerEvent(benchmark::State& state, const std::string& name) {
  auto controller = MakeController(name);
  RTTStats rtt;
  controller->SetRTTStatsProvider(&rtt);
  controller->SetMaxDatagramSize(kPacket);
  struct Sent {
    PacketNumber number;
    MonoTime time;
  };
  std::deque<Sent> pipe;
  MonoTime now = kSecond;
  PacketNumber next = 0;
  ByteCount in_flight = 0;
  int64_t decisions = 0;
  for (auto _ : state) {
    now += kPacketGap;
    // One packet out.
    decisions += controller->CanSend(in_flight);
    decisions += controller->HasPacingBudget(now);
    controller->OnPacketSent(now, in_flight, next, kPacket, true);
    pipe.push_back({next++, now});
    in_flight += kPacket;
    if (static_cast<int>(pipe.size()) <= kPipePackets) continue;
    // One ACK frame for the oldest packet (one in 100 is declared lost instead).
    const Sent oldest = pipe.front();
    pipe.pop_front();
    const ByteCount prior = in_flight;
    in_flight -= kPacket;
    if (oldest.number % 100 == 50) {
      const LostPacketInfo lost[] = {{oldest.number, kPacket}};
      controller->OnCongestionEvent(oldest.number, kPacket, prior);
      controller->OnCongestionEventEx(prior, now, {}, lost);
      continue;
    }
    rtt.UpdateRTT(kRtt + (now - oldest.time) % kMillisecond, 0);
    controller->MaybeExitSlowStart();
    controller->OnPacketAcked(oldest.number, kPacket, prior, now);
    const AckedPacketInfo acked[] = {{oldest.number, kPacket, now}};
    controller->OnCongestionEventEx(prior, now, acked, {});
  }
  benchmark::DoNotOptimize(decisions);
  state.SetItemsProcessed(state.iterations());
}

void BM_SimulatedTransfer(benchmark::State& state, const std::string& name) {
  int64_t packets = 0;
  for (auto _ : state) {
    auto controller = MakeController(name);
    zelk::quic::congestion::testing::PathConfig path;
    path.random_loss = 0.01;
    path.duration = 10 * kSecond;
    zelk::quic::congestion::testing::PathSimulator simulator(path, *controller);
    packets += simulator.Run().packets_sent;
  }
  state.SetItemsProcessed(packets);
}

const char* const kControllers[] = {"fixed", "brutal", "cubic", "new_reno", "bbr", "bbr_prime_v1"};

int RegisterAll() {
  for (const char* name : kControllers) {
    benchmark::RegisterBenchmark((std::string("PerEvent/") + name).c_str(), BM_PerEvent, name);
  }
  for (const char* name : kControllers) {
    if (std::string(name) == "fixed") continue;
    benchmark::RegisterBenchmark((std::string("SimulatedTransfer/") + name).c_str(), BM_SimulatedTransfer, name)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}
const int kRegistered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
