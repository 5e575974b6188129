// How long the main loop stalls while the logs page, open and following, takes a burst of lines:
// the developer page's log self-test (1,000 lines of random text appended in one go) and a burst
// of 1,000 of the kernel's connection lines handed over at once. A 5 ms timer notes the gap
// between its ticks; a burst's stall is the longest gap from the burst until the page has shown
// it (two of the page's 300 ms updates later), and the burst's own call (the lines masked and
// stored) is timed apart from the page's update that shows them. Each burst runs `rounds` times
// (default 5); reports the median and the longest of each kind, and the idle gaps between bursts.
// Build it beside a baseline build and run both, in turn, on a virtual display:
//   GSK_RENDERER=cairo tests/desktop/private_session.sh build/bench/logs_burst_bench [rounds]
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/helpers/helpers.h"
#include "app/pages/settings/logs_view.h"
#include "app/providers/core_lists.h"
#include "bench/frame_times.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelk::app::Log;
using zelk::app::LogLevel;

struct Run {
  int rounds = 5;
  int round = 0;
  std::vector<double> selfTest, connections, idle;  // the longest gap of each burst, ms
  std::vector<double> selfTestCall, connectionsCall;  // the burst's own call, ms
  std::vector<double>* current = nullptr;
  double longest = 0;
  Clock::time_point lastTick;
  int rowsBuilt = 0;  // the most row widgets the list held at a phase's end
  int line = 0;
};

void SelfTestBurst(zelk::app::Logs& logs) {
  for (int i = 0; i < 1000; ++i) logs.addLog(Log::app("[" + std::to_string(i) + "]" + zelk::ui::generateRandomString()));
}

void ConnectionBurst(zelk::app::Logs& logs, int& line) {
  for (int i = 0; i < 1000; ++i, ++line) {
    logs.addLog({LogLevel::info,
                 "[TCP] 127.0.0.1:" + std::to_string(40000 + line % 20000) + " --> cdn" + std::to_string(line % 97) +
                     ".example.com:443 match RuleSet(proxy) using Pick[spare]",
                 "2026-12-21 04:00:00"});
  }
}

// The row widgets the page's list has built (GTK builds rows around the scroll position, not
// only those on screen).
int RowWidgets(zelk::app::settings_pages::LogsView& view) {
  int n = 0;
  for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(view.scroller().get_child()->gobj())); c;
       c = gtk_widget_get_next_sibling(c))
    ++n;
  return n;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Longest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

void Print(const char* name, const std::vector<double>& stalls, const std::vector<double>& calls) {
  std::printf("%-22s %zu bursts: median stall %.1f ms, longest %.1f ms", name, stalls.size(), Median(stalls),
              Longest(stalls));
  if (!calls.empty()) std::printf("; the burst's call: median %.2f ms, longest %.2f ms", Median(calls), Longest(calls));
  std::printf("\n");
}

template <class F>
double TimeMs(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (argc > 1) run.rounds = std::max(1, std::atoi(argv[1]));
  auto app = Gtk::Application::create("com.zelk.cloud.bench.logsburst", Gio::Application::Flags::NON_UNIQUE);
  auto store = std::make_unique<zelk::ui::store::Container>();
  std::unique_ptr<Gtk::Window> window;
  app->signal_activate().connect([&] {
    zelk::bench::PublishBenchTheme();
    auto& logs = store->notifier(zelk::app::logsProvider);
    auto* view = Gtk::make_managed<zelk::app::settings_pages::LogsView>(*store);
    window = std::make_unique<Gtk::Window>();
    window->set_title("logs burst");
    window->set_default_size(680, 580);
    window->set_child(*view);
    run.lastTick = Clock::now();
    Glib::signal_timeout().connect(
        [&run] {
          const auto now = Clock::now();
          run.longest = std::max(run.longest, std::chrono::duration<double, std::milli>(now - run.lastTick).count());
          run.lastTick = now;
          return true;
        },
        5);
    // Every 800 ms: the figure of the phase that ends, then the next burst (self-test, idle,
    // connections, idle, ...).
    Glib::signal_timeout().connect(
        [&run, &window, &logs, view] {
          // A stall that runs past the phase's end belongs to this phase: this timer, held up by
          // the same stall, may run before the tick that would note it.
          const auto now = Clock::now();
          run.longest = std::max(run.longest, std::chrono::duration<double, std::milli>(now - run.lastTick).count());
          run.lastTick = now;
          if (run.current) run.current->push_back(run.longest);
          run.rowsBuilt = std::max(run.rowsBuilt, RowWidgets(*view));
          run.longest = 0;
          if (run.round >= 4 * run.rounds) {
            window->close();
            return false;
          }
          switch (run.round++ % 4) {
            case 0:
              run.current = &run.selfTest;
              run.selfTestCall.push_back(TimeMs([&] { SelfTestBurst(logs); }));
              break;
            case 2:
              run.current = &run.connections;
              run.connectionsCall.push_back(TimeMs([&] { ConnectionBurst(logs, run.line); }));
              break;
            default:
              run.current = &run.idle;
          }
          return true;
        },
        800);
    app->add_window(*window);
    window->present();
  });
  const int status = app->run(1, argv);
  Print("self-test (1,000)", run.selfTest, run.selfTestCall);
  Print("connections (1,000)", run.connections, run.connectionsCall);
  Print("idle", run.idle, {});
  std::printf("row widgets built: at most %d\n", run.rowsBuilt);
  return status;
}
