// The proxies tab with 1,000 nodes in 20 groups against the real core, on the virtual display:
// how long the tab takes from its construction to the first painted frame with cards; the
// frames while every group's grid is scrolled top to bottom; and the gaps between frames while
// a delay test of all 1,000 nodes runs against local peers, beside the gaps of the same window
// idle, measured in the same run (a spinner keeps the frame clock ticking in both).
// Run: dbus-run-session -- build/bench/proxies_tab_bench (it starts a virtual display of its own)
#include <gdkmm/frameclock.h>
#include <gtkmm/spinner.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "app/pages/proxies/proxies_tab_view.h"
#include "app/pages/proxies/proxies_view_testing.h"
#include "app/pages/proxies/proxy_common.h"
#include "app/providers/delay_views.h"
#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app::pages {
namespace {

using namespace std::chrono_literals;
using app::testing::ProxyPeer, app::testing::Pump, app::testing::WaitUntil;

constexpr int kGroups = 20, kPerGroup = 50, kPeers = 8;

struct FrameLog {
  std::vector<double> gaps_ms;  // between the starts of consecutive frames
  gint64 last = -1;
  bool on = false;
  void Start() {
    gaps_ms.clear();
    last = -1;
    on = true;
  }
  void Tick() {
    const gint64 now = g_get_monotonic_time();
    if (on && last >= 0) gaps_ms.push_back(static_cast<double>(now - last) / 1000.0);
    last = now;
  }
};

std::string Summary(std::vector<double> v) {
  if (v.empty()) return "no frames";
  std::sort(v.begin(), v.end());
  const double over16 =
      static_cast<double>(std::count_if(v.begin(), v.end(), [](double ms) { return ms > 16.7 * 1.5; }));
  char line[200];
  std::snprintf(line, sizeof line, "%zu frames: median %.1f ms, 99th %.1f ms, longest %.1f ms, %.1f%% over 25 ms",
                v.size(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back(),
                100.0 * over16 / static_cast<double>(v.size()));
  return line;
}

class ProxiesTabBench : public app::testing::ProxiesViewTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    std::vector<app::testing::NodePlan> nodes;
    std::vector<std::string> groups;
    for (int g = 0; g < kGroups; ++g) {
      std::string members;
      for (int n = 0; n < kPerGroup; ++n) {
        const std::string name = "G" + std::to_string(g) + " node " + std::to_string(n);
        nodes.push_back({name, peers_[static_cast<size_t>((g * kPerGroup + n) % kPeers)].port()});
        members += (members.empty() ? "" : ", ") + std::string("\"") + name + "\"";
      }
      groups.push_back("{name: " + std::string(g == 0 ? "Proxy" : "Group " + std::to_string(g)) +
                       ", type: select, proxies: [" + members + "]}");
    }
    StartCore("proxies_bench", nodes, groups);
  }

  ProxyPeer peers_[kPeers];
};

TEST_F(ProxiesTabBench, OpenScrollAndDelayTestOf1000Nodes) {
  // The window first, with a spinner that keeps frames coming; the tab goes in when timed.
  auto page = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL);
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->start();
  page->append(*spinner);
  Gtk::Box* pageBox = page.get();
  Show(std::move(page), 900, 700);
  FrameLog log;
  window_->add_tick_callback([&log](const Glib::RefPtr<Gdk::FrameClock>&) {
    log.Tick();
    return true;
  });
  Pump(300);

  // Idle frames: the baseline of this run.
  log.Start();
  Pump(2000);
  log.on = false;
  const auto idle = log.gaps_ms;

  // Open: construction to the first painted frame that shows cards of the first group.
  gint64 painted = -1;
  using Watch = std::pair<ProxiesTabView*, gint64*>;
  Watch watch{nullptr, &painted};
  const gint64 start = g_get_monotonic_time();
  auto* tab = Gtk::make_managed<ProxiesTabView>(*store_, [] {});
  tab->set_vexpand(true);
  pageBox->append(*tab);
  watch.first = tab;
  auto clock = window_->get_frame_clock();
  const gulong paint = g_signal_connect(clock->gobj(), "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                          auto* p = static_cast<Watch*>(data);
                                          auto* grid = p->first->groupView("Proxy");
                                          if (*p->second < 0 && grid && !grid->boundCards().empty())
                                            *p->second = g_get_monotonic_time();
                                        }),
                                        &watch);
  ASSERT_TRUE(WaitUntil([&] { return painted >= 0; }, 20000));
  g_signal_handler_disconnect(clock->gobj(), paint);
  const double openMs = static_cast<double>(painted - start) / 1000.0;
  ASSERT_EQ(tab->tabs().size(), static_cast<size_t>(kGroups));

  // Scroll: each group's grid top to bottom, 40 px a frame.
  log.Start();
  for (size_t g = 0; g < static_cast<size_t>(kGroups); ++g) {
    tab->selectTab(g);
    const std::string name = g == 0 ? "Proxy" : "Group " + std::to_string(g);
    ProxyGroupView* grid = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (grid = tab->groupView(name)) && grid->get_vadjustment()->get_upper() > 0; }));
    auto adj = grid->get_vadjustment();
    bool done = false;
    const guint tick = grid->add_tick_callback([&](const Glib::RefPtr<Gdk::FrameClock>&) {
      const double end = adj->get_upper() - adj->get_page_size();
      if (adj->get_value() >= end) {
        done = true;
        return false;
      }
      adj->set_value(std::min(end, adj->get_value() + 40));
      return true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done; }, 20000)) << name;
    (void)tick;
  }
  log.on = false;
  const auto scrolled = log.gaps_ms;

  // Delay test of every node while the first group is shown.
  tab->selectTab(0);
  Pump(300);
  // The 1,000 nodes once each: GLOBAL lists them again, and the groups are no nodes.
  std::vector<Proxy> all;
  std::set<std::string> seen;
  for (const auto& g : store_->read(groupsProvider))
    for (const auto& p : g.all)
      if (p.name.find(" node ") != std::string::npos && seen.insert(p.name).second) all.push_back(p);
  ASSERT_EQ(all.size(), static_cast<size_t>(kGroups * kPerGroup));
  log.Start();
  const gint64 testStart = g_get_monotonic_time();
  ASSERT_TRUE(ui::testing::RunSync(delayTest(*store_, all, test_url_), 300s));
  const double testMs = static_cast<double>(g_get_monotonic_time() - testStart) / 1000.0;
  Pump(200);
  log.on = false;
  const auto testing = log.gaps_ms;
  size_t measured = 0;
  for (const auto& p : all) measured += store_->read(delayProvider(DelayViewKey{p.name, std::nullopt})).value_or(0) > 0;

  std::printf("open (construction to first painted cards): %.1f ms (target < 100 ms)\n", openMs);
  std::printf("idle frame gaps (baseline):       %s\n", Summary(idle).c_str());
  std::printf("scrolling 20 grids of 50 nodes:   %s\n", Summary(scrolled).c_str());
  std::printf("delay test of %zu nodes (%zu measured) took %.1f s:\n", all.size(), measured, testMs / 1000.0);
  std::printf("  frame gaps during the test:     %s\n", Summary(testing).c_str());
  auto longest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  std::printf("longest gap ratios to idle: scrolling %.2f, delay test %.2f\n", longest(scrolled) / longest(idle),
              longest(testing) / longest(idle));
}

}  // namespace
}  // namespace zelk::app::pages
