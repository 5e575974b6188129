// The logs page holding the log's bound of 5,000 lines while it follows a fast log: 50 new lines
// each frame (the page takes them in every 300 ms, all 5,000 rows of the filter each time), set
// beside the same page with the same 5,000 lines and nothing arriving, drawn frame after frame,
// in one run. Reports the time each frame took from its update phase to the end of its paint:
// median, 99th percentile and longest, the share under 16 ms, and the ratios of the busy page to
// the idle one. Run it on a virtual display with the renderer the other window benchmarks use:
//   GSK_RENDERER=cairo tests/desktop/private_session.sh build/bench/logs_view_bench [frames, 600]
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/pages/settings/logs_view.h"
#include "app/providers/core_lists.h"
#include "bench/frame_times.h"

namespace {

using zelk::app::LogLevel;

struct Phase {
  const char* name;
  int linesPerFrame;
  std::vector<double> frames_ms;
};

struct Run {
  int frames = 600;
  std::vector<Phase> phases{{"idle", 0, {}}, {"following 50 lines a frame", 50, {}}};
  size_t phase = 0;
  int line = 0;
};

zelk::app::Log Line(int i) {
  return {i % 7 == 0 ? LogLevel::warning : LogLevel::info,
          "[TCP] 127.0.0.1:" + std::to_string(40000 + i % 20000) +
              " --> example.com:443 match RuleSet(proxy) using Pick[spare]",
          "2026-12-19 16:00:00"};
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (argc > 1) run.frames = std::max(60, std::atoi(argv[1]));
  auto app = Gtk::Application::create("com.zelk.cloud.bench.logsview", Gio::Application::Flags::NON_UNIQUE);
  auto store = std::make_unique<zelk::ui::store::Container>();
  std::unique_ptr<Gtk::Window> window;
  app->signal_activate().connect([&] {
    zelk::bench::PublishBenchTheme();
    auto& logs = store->notifier(zelk::app::logsProvider);
    for (; run.line < static_cast<int>(zelk::app::Logs::kCapacity); ++run.line) logs.addLog(Line(run.line));
    auto* view = Gtk::make_managed<zelk::app::settings_pages::LogsView>(*store);
    window = std::make_unique<Gtk::Window>();
    window->set_title("logs view");
    window->set_default_size(680, 580);
    window->set_child(*view);
    zelk::bench::TimeEachFrame(*window, [&run](double ms) {
      if (run.phase < run.phases.size()) run.phases[run.phase].frames_ms.push_back(ms);
    });
    window->signal_realize().connect([&run, &window, &logs, view] {
      // Every frame: the lines of the phase, and a redraw, so that each frame paints.
      view->add_tick_callback([&run, &window, &logs, view](const Glib::RefPtr<Gdk::FrameClock>&) {
        if (run.phase >= run.phases.size()) {
          window->close();
          return false;
        }
        Phase& p = run.phases[run.phase];
        for (int i = 0; i < p.linesPerFrame; ++i) logs.addLog(Line(run.line++));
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
    figures.push_back(zelk::bench::PrintFrameFigures(p.name, p.frames_ms, zelk::app::Logs::kCapacity, 28));
  }
  std::printf("following / idle: median %.2fx, 99th percentile %.2fx\n", figures[1].median / figures[0].median,
              figures[1].p99 / figures[0].p99);
  return status;
}
