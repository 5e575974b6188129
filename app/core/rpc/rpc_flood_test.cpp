// A flood of pushed core events through the real bridge, transport, binding and RPC client,
// while the main loop also runs a 16 ms frame clock: a high-priority tick that asks for a
// paint at redraw priority, as the toolkit's frame clock does. Every event arrives, in order,
// and frames are painted while the events pour in. Prints how late ticks and paints run (the
// cost of an event is bench/core_events_bench's figure).
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/core/native_bridge/native_bridge.h"
#include "app/core/rpc/rpc.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopUntil;
using ui::testing::Wait;

constexpr int kRedrawPriority = G_PRIORITY_HIGH_IDLE + 20;  // the toolkit's redraw priority
constexpr int kEventsPerSecond = 10000;
constexpr auto kFloodTime = 2s;
constexpr auto kArrivalLimit = 240s;

struct FrameClock {
  std::vector<double> tick_late_ms;   // how much later than 16 ms after the previous tick
  std::vector<double> paint_wait_ms;  // from a tick to its paint
  ui::TimePoint last_tick{};
  ui::TimePoint tick_at{};
  bool paint_pending = false;
  guint id = 0;
  // The paints that ran after the first event had arrived and before the last one.
  std::function<bool()> flooding;
  int paints_amid_events = 0;

  static gboolean Tick(gpointer p) {
    auto* c = static_cast<FrameClock*>(p);
    auto now = ui::Clock::now();
    if (c->last_tick != ui::TimePoint{}) {
      c->tick_late_ms.push_back(std::chrono::duration<double, std::milli>(now - c->last_tick).count() - 16.0);
    }
    c->last_tick = now;
    if (!c->paint_pending) {
      c->paint_pending = true;
      c->tick_at = now;
      g_idle_add_full(kRedrawPriority, Paint, c, nullptr);
    }
    return G_SOURCE_CONTINUE;
  }
  static gboolean Paint(gpointer p) {
    auto* c = static_cast<FrameClock*>(p);
    c->paint_wait_ms.push_back(std::chrono::duration<double, std::milli>(ui::Clock::now() - c->tick_at).count());
    if (c->flooding()) ++c->paints_amid_events;
    c->paint_pending = false;
    return G_SOURCE_REMOVE;
  }
  void Start() { id = g_timeout_add_full(G_PRIORITY_HIGH, 16, Tick, this, nullptr); }
  void Stop() { g_source_remove(id); }
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Counts the lines and notes the first one that is not the next in the peer's order.
struct LogCounter : CoreEventListener {
  int logs = 0;
  std::optional<std::string> out_of_order;
  void onLog(const Log& log) override {
    if (!out_of_order && log.payload != "line " + std::to_string(logs)) {
      out_of_order = "line " + std::to_string(logs) + " came as \"" + log.payload + "\"";
    }
    ++logs;
  }
};

// Connects to the UI's socket and pushes one log event per frame at the given rate.
void Flood(const std::string& path, int total, std::atomic<bool>* done) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    *done = true;
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < total;) {
    // Catch up with the schedule in steps of a millisecond.
    auto due = std::chrono::steady_clock::now() - start;
    int target = std::min<int>(total, static_cast<int>(std::chrono::duration<double>(due).count() * kEventsPerSecond));
    std::string batch;
    for (; i < target; ++i) {
      std::string json =
          R"({"method":"message","arguments":[{"type":"log","data":{"LogLevel":"info","Payload":"line )" +
          std::to_string(i) + R"("}}]})";
      uint32_t n = static_cast<uint32_t>(json.size());
      char len[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
      batch.append(len, 4);
      batch += json;
    }
    for (size_t off = 0; off < batch.size();) {
      ssize_t w = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    std::this_thread::sleep_for(1ms);
  }
  *done = true;
  std::this_thread::sleep_for(200ms);
  ::close(fd);
}

TEST(CoreEventFlood, FramesAndPaintsKeepTheirPaceWhileTheCorePushes) {
  if (!NativeBridge::instance().Initialized()) ui::testing::RunSync(NativeBridge::instance().initApp());
  const std::string path = "/tmp/ZelkCloudSocket_flood" + std::to_string(::getpid()) + ".sock";
  auto transport = IPCCoreTransport::Create(path);
  auto binding = DesktopCoreTransportBinding::Create(transport);
  CoreEventManager events;
  LogCounter counter;
  events.addListener(&counter);
  auto client = CoreRpcClient::Create(binding, &events);
  auto opened = Wait(binding->open(), 10s);
  ASSERT_TRUE(opened && *opened);

  const int total = static_cast<int>(kEventsPerSecond * std::chrono::duration<double>(kFloodTime).count());
  FrameClock clock;
  clock.flooding = [&] { return counter.logs > 0 && counter.logs < total; };
  clock.Start();
  std::atomic<bool> pushed{false};
  std::thread peer(Flood, path, total, &pushed);
  const auto start = ui::Clock::now();
  // A limit for the slowest machine, not a rate: the sanitizer build spends about 0.2 ms of CPU
  // on an event, and a loaded machine gives the main loop a small share of a core (at a load of
  // 88 on 15 cores, 11,000 to 13,600 events arrived in 60 s).
  bool all = RunLoopUntil([&] { return counter.logs >= total; }, kArrivalLimit);
  const auto drained = ui::Clock::now() - start;
  clock.Stop();
  peer.join();

  const double tick_p50 = Percentile(clock.tick_late_ms, 0.5), tick_p99 = Percentile(clock.tick_late_ms, 0.99);
  const double paint_p50 = Percentile(clock.paint_wait_ms, 0.5), paint_p99 = Percentile(clock.paint_wait_ms, 0.99);
  const double paint_max = Percentile(clock.paint_wait_ms, 1.0);
  std::printf(
      "flood: %d events in %.0f ms; ticks %zu late p50 %.2f p99 %.2f ms; paints %zu wait p50 %.2f p99 %.2f max %.2f "
      "ms\n",
      counter.logs, std::chrono::duration<double, std::milli>(drained).count(), clock.tick_late_ms.size(), tick_p50,
      tick_p99, clock.paint_wait_ms.size(), paint_p50, paint_p99, paint_max);
  RecordProperty("paint_wait_p99_ms", std::to_string(paint_p99));
  RecordProperty("tick_late_p99_ms", std::to_string(tick_p99));

  EXPECT_TRUE(all) << counter.logs << " of " << total << " events arrived";
  EXPECT_EQ(counter.out_of_order, std::nullopt);
  // Frames tick and are painted while the events pour in: the events do not take the main loop
  // over until they are done, nor keep the redraw below them (a loop that starves it ticks
  // and never paints). These are counts, not rates; the figures printed above are the
  // measurement (on an idle machine ticks run 1-3 ms late at the median and 11-22 ms at p99),
  // and how late depends on the machine's load, so no bound is set on them.
  EXPECT_GE(clock.tick_late_ms.size(), static_cast<size_t>(std::chrono::duration<double>(kFloodTime) / 16ms / 4));
  EXPECT_GE(clock.paint_wait_ms.size(), clock.tick_late_ms.size() * 4 / 5) << "frames ticked but were not painted";
  EXPECT_GT(clock.paints_amid_events, 0) << "no frame was painted between the first event and the last";

  Wait(client->close());
  Wait(binding->close());
  events.removeListener(&counter);
}

}  // namespace
}  // namespace zelk::app
