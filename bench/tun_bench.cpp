// TCP throughput through the TUN inbound's stacks against the same transfer without the TUN,
// in one namespace pair and one run: curl downloads from an origin in a second namespace over
// a veth pair, first routed directly, then through the TUN with automatic routes and the
// tunnel's DIRECT outbound, once per stack (the system stack with and without GSO super-
// packets), then directly again. Needs root and /dev/net/tun; run by hand:
//   build/bench/tun_bench [megabytes] [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "kernel/adapter/outbound/direct.h"
#include "kernel/adapter/proxy.h"
#include "kernel/listener/sing_tun/listener.h"
#include "kernel/listener/sing_tun/netns_test_support.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/log/log.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk {
namespace {

using listener::sing_tun::testing::Output;

// Bytes per second of one download.
double Download(size_t bytes) {
  auto out = Output(fmt::format("curl -s -o /dev/null --max-time 60 -w '%{{speed_download}}' http://{}:{}/bytes/{}",
                                listener::sing_tun::testing::kOriginIP,
                                listener::sing_tun::testing::kHTTPPort, bytes));
  return std::atof(out.c_str());
}

double Best(size_t bytes, int rounds) {
  double best = 0;
  for (int i = 0; i < rounds; ++i) best = std::max(best, Download(bytes));
  return best;
}

}  // namespace
}  // namespace zelk

int main(int argc, char** argv) {
  using namespace zelk;
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t bytes = mb << 20;
  auto r = zelk::testing::RunInNetns(
      {"ip link set lo up"},
      [&](const zelk::testing::Runner& run) -> std::string {
        listener::sing_tun::testing::Origin origin;
        if (!origin.Start(run)) return "origin: " + origin.Failed();
        log::SetLevel(log::LogLevel::Warning);
        const double direct = Best(bytes, rounds);
        listener::testing::Loop loop;
        auto tunnel = std::make_shared<tunnel::Tunnel>();
        tunnel->UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
        tunnel->SetMode(tunnel::TunnelMode::Direct);
        tunnel->SetExecutor(loop.Executor());
        tunnel->OnRunning();
        struct Case {
          const char* label;
          constant::TUNStack stack;
          bool gso;
        };
        std::printf("transfer %zu MiB, best of %d\n", mb, rounds);
        std::printf("%-12s %10.1f MiB/s\n", "direct", direct / (1 << 20));
        for (const Case& c : {Case{"system", constant::TUNStack::System, false},
                              Case{"system+gso", constant::TUNStack::System, true},
                              Case{"gvisor", constant::TUNStack::GVisor, false},
                              Case{"mixed+gso", constant::TUNStack::Mixed, true}}) {
          listener::config::Tun t;
          t.Enable = true;
          t.Stack = c.stack;
          t.GSO = c.gso;
          t.Inet4Address = {{*netio::ParseIP("198.18.0.1"), 30}};
          t.AutoRoute = true;
          t.AutoDetectInterface = true;
          auto l = listener::sing_tun::Listener::New(loop.Executor(), tunnel, {}, t);
          if (!l) return std::string(c.label) + ": " + l.error().Message();
          const double viaTun = Best(bytes, rounds);
          const auto [packets, wakeups] = (*l)->PacketsAndWakeups();
          (void)(*l)->Close();
          std::printf("%-12s %10.1f MiB/s  ratio %.2f  packets per wake-up %.1f (%llu packets)\n", c.label,
                      viaTun / (1 << 20), direct > 0 ? viaTun / direct : 0.0,
                      wakeups ? static_cast<double>(packets) / static_cast<double>(wakeups) : 0.0,
                      static_cast<unsigned long long>(packets));
          std::fflush(stdout);
        }
        const double again = Best(bytes, rounds);
        std::printf("%-12s %10.1f MiB/s  (direct again)\n", "direct", again / (1 << 20));
        std::fflush(stdout);  // the scenario's process ends without flushing
        return "";
      },
      {});
  if (r.skipped) {
    std::fprintf(stderr, "skipped: %s\n", r.error.c_str());
    return 0;
  }
  if (!r.error.empty()) {
    std::fprintf(stderr, "failed: %s\n", r.error.c_str());
    return 1;
  }
  return 0;
}
