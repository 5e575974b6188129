// The connections page holding the bound of the application state, 2,000 connections, drawn
// frame after frame in one run: idle (the same list), a poll's worth of change once a second
// (every connection's traffic grows, so every row's record differs and the order moves), and
// the same change every frame as the worst case. Reports the time each frame took from its
// update phase to the end of its paint (median, 99th percentile, longest, share under 16 ms),
// the cost of applying one changed list (sort, filter and model update), and the ratios of the
// busy phases to the idle one. Run it on a virtual display with the renderer the other window
// benchmarks use:
//   GSK_RENDERER=cairo tests/desktop/private_session.sh build/bench/connections_view_bench [frames, 600]
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/pages/settings/connections_view.h"
#include "app/providers/core_lists.h"
#include "bench/frame_times.h"

namespace {

struct Phase {
  const char* name;
  int changeEvery;  // frames between two changed lists; 0: never
  std::vector<double> frames_ms;
  std::vector<double> apply_ms;
};

struct Run {
  int frames = 600;
  std::vector<Phase> phases{
      {"idle", 0, {}, {}}, {"changed once a second", 60, {}, {}}, {"changed every frame", 1, {}, {}}};
  size_t phase = 0;
  int tick = 0;
};

// The connections as the core would report them at poll `round`: the traffic grows with it.
std::vector<zelk::app::TrackerInfo> Connections(int round) {
  std::vector<zelk::app::TrackerInfo> infos;
  const int64_t now = g_get_real_time() / 1000;
  for (int i = 0; i < static_cast<int>(zelk::app::Requests::kCapacity); ++i) {
    zelk::app::TrackerInfo t;
    t.id = "c" + std::to_string(i);
    t.upload = 1000 + (static_cast<int64_t>(i) * 7919 + round * 131) % 50000;
    t.download = 50000 + (static_cast<int64_t>(i) * 104729 + round * 977) % 5000000;
    t.start = now - i * 1000;
    t.metadata.network = i % 5 == 0 ? "udp" : "tcp";
    t.metadata.host = "host" + std::to_string(i % 300) + ".example.com";
    t.metadata.destinationIP = "203.0.113." + std::to_string(i % 250);
    t.metadata.destinationPort = "443";
    t.metadata.process = i % 3 == 0 ? "curl" : "firefox";
    t.chains = i % 2 == 0 ? std::vector<std::string>{"DIRECT"}
                          : std::vector<std::string>{"node-" + std::to_string(i % 9), "Pick"};
    t.rule = "Match";
    infos.push_back(std::move(t));
  }
  return infos;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (argc > 1) run.frames = std::max(60, std::atoi(argv[1]));
  auto app = Gtk::Application::create("com.zelk.cloud.bench.connectionsview", Gio::Application::Flags::NON_UNIQUE);
  auto store = std::make_unique<zelk::ui::store::Container>();
  std::unique_ptr<Gtk::Window> window;
  app->signal_activate().connect([&] {
    zelk::bench::PublishBenchTheme();
    // No core: the page's own polls read nothing, and the benchmark hands it the lists.
    auto* view = Gtk::make_managed<zelk::app::settings_pages::ConnectionsView>(*store);
    view->applyConnections(Connections(0));
    window = std::make_unique<Gtk::Window>();
    window->set_title("connections view");
    window->set_default_size(400, 580);
    window->set_child(*view);
    zelk::bench::TimeEachFrame(*window, [&run](double ms) {
      if (run.phase < run.phases.size()) run.phases[run.phase].frames_ms.push_back(ms);
    });
    window->signal_realize().connect([&run, &window, view] {
      view->add_tick_callback([&run, &window, view](const Glib::RefPtr<Gdk::FrameClock>&) {
        if (run.phase >= run.phases.size()) {
          window->close();
          return false;
        }
        Phase& p = run.phases[run.phase];
        ++run.tick;
        if (p.changeEvery > 0 && run.tick % p.changeEvery == 0) {
          std::vector<zelk::app::TrackerInfo> next = Connections(run.tick);
          const gint64 start = g_get_monotonic_time();
          view->applyConnections(std::move(next));
          p.apply_ms.push_back(static_cast<double>(g_get_monotonic_time() - start) / 1000.0);
        }
        view->queue_draw();
        if (static_cast<int>(p.frames_ms.size()) >= run.frames) ++run.phase;
        return true;
      });
    });
    app->add_window(*window);
    window->present();
  });
  const int status = app->run(1, argv);
  if (run.phase < run.phases.size()) {
    std::puts("the frames did not all come");
    return 1;
  }
  std::vector<zelk::bench::FrameFigures> figures;
  for (const Phase& p : run.phases) {
    figures.push_back(zelk::bench::PrintFrameFigures(p.name, p.frames_ms, zelk::app::Requests::kCapacity, 24));
    if (!p.apply_ms.empty()) {
      const zelk::bench::FrameFigures a = zelk::bench::FrameFiguresOf(p.apply_ms);
      std::printf("%-24s %zu changed lists applied: median %.2f ms, longest %.2f ms\n", "", p.apply_ms.size(), a.median,
                  a.longest);
    }
  }
  for (size_t i = 1; i < figures.size(); ++i)
    std::printf("%s / idle: median %.2fx, 99th percentile %.2fx\n", run.phases[i].name,
                figures[i].median / figures[0].median, figures[i].p99 / figures[0].p99);
  return status;
}
