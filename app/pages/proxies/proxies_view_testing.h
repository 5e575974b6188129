// Test support of the proxies views: the real core in a temporary home whose nodes are HTTP
// proxy peers on loopback (each records the requests it relays and answers 204 after a short
// hold), one dead node on a port nothing listens on, the store over a test database with the
// core's profile current, and a window on the virtual display holding the view under test
// inside a modal host.
#pragma once

#include <gtkmm/init.h>
#include <gtkmm/window.h>
#include <pango/pangocairo.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/actions/proxies/notice_presenter_testing.h"
#include "app/actions/proxies/proxies_action.h"
#include "app/actions/proxies/real_core_testing.h"
#include "app/database/database_testing.h"
#include "app/database/profiles_dao.h"
#include "app/http/test_server.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/group_views.h"
#include "app/providers/remote_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "kernel/common/testing/loopback_port.h"
#include "tests/core/core_session.h"

namespace zelk::app::testing {

// An HTTP proxy peer: tunnels are accepted; a delay probe is answered 204 after `holdMs`, any
// other request 200 with the body "peer <port>".
class ProxyPeer {
 public:
  explicit ProxyPeer(int holdMs = 40)
      : hold_ms_(holdMs), server_([this](const std::string& head) -> std::optional<std::string> {
          if (head.starts_with("CONNECT ")) return std::string("HTTP/1.1 200 Connection established\r\n\r\n");
          std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms_));
          if (head.find("generate_204") != std::string::npos) return TestHttpServer::Reply(204, "");
          return TestHttpServer::Reply(200, "peer " + std::to_string(port()));
        }) {}
  int port() const { return server_.port(); }
  // How many request heads named the text.
  size_t Seen(const std::string& text) {
    size_t n = 0;
    for (const auto& h : server_.heads()) n += h.find(text) != std::string::npos;
    return n;
  }

 private:
  int hold_ms_;
  TestHttpServer server_;  // last: its threads stop before the rest goes
};

struct NodePlan {
  std::string name;
  int port;  // the peer's, or a dead port
};

// groups: YAML lines of the proxy-groups list, each "{name: ..., type: ..., proxies: [...]}".
inline std::string NodesYaml(int mixedPort, const std::vector<NodePlan>& nodes,
                             const std::vector<std::string>& groups) {
  std::string yaml = "mixed-port: " + std::to_string(mixedPort) + "\nmode: rule\nproxies:\n";
  for (const auto& n : nodes)
    yaml += "  - {name: \"" + n.name + "\", type: http, server: 127.0.0.1, port: " + std::to_string(n.port) + "}\n";
  yaml += "proxy-groups:\n";
  for (const auto& g : groups) yaml += "  - " + g + "\n";
  return yaml + "rules:\n  - MATCH," + "Proxy" + "\n";
}

class ProxiesViewTest : public db::testing::DatabaseTest {
 protected:
  static constexpr int64_t kProfileId = 11;
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  // The theme the app's root publishes, with its style sheet for the stock widgets.
  static void PublishTheme(bool dark = false) {
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    widgets::PublishTheme(widgets::ColorScheme::FromSeed(widgets::kDefaultSeed, colour::SchemeVariant::tonalSpot, dark),
                          1.0, context);
    g_object_unref(context);
  }

  // Starts the core on the configuration and waits for the groups.
  void StartCore(const std::string& name, const std::vector<NodePlan>& nodes, const std::vector<std::string>& groups) {
    using namespace std::chrono_literals;
    PublishTheme();
    globalState().SetPresenter(presenter_);
    test_url_ = "http://127.0.0.1:" + std::to_string(target_.port()) + "/generate_204";
    mixed_port_ = zelk::testing::FreeLoopbackPort();
    core_ = std::make_unique<RealCoreHome>(name, events_);
    ASSERT_EQ(core_->Apply(NodesYaml(mixed_port_, nodes, groups), {{}, test_url_}), "");
    ASSERT_TRUE(ui::testing::RunSync(core_->controller().startListener(), 20s).value_or(false));
    Profile p;
    p.id = kProfileId;
    p.label = "core";
    Ok(Db().profilesDao().setAll({p}));
    store_ = std::make_unique<ui::store::Container>(std::vector<ui::store::Override>{
        ui::store::OverrideWithValue(databaseProvider, &Db()),
        ui::store::OverrideWithValue(coreHandlerProvider, &core_->controller()),
        ui::store::OverrideWithValue(currentProfileIdProvider, std::optional<int64_t>(kProfileId)),
        // The test URL in force, for the action and for the views alike.
        ui::store::OverrideWithValue(effectiveTestUrlProvider, test_url_)});
    keep_ = store_->listen(currentProfileProvider, [](auto, auto&) {});
    ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return store_->read(currentProfileProvider).has_value(); }, 10s));
    store_->notifier(viewSizeProvider).setValue({900, 700});

    ASSERT_TRUE(ui::testing::RunSync(action().updateGroups(), 20s));
  }
  void TearDown() override {
    if (window_) window_->destroy();
    host_.reset();
    view_.reset();
    window_.reset();
    Pump(50);
    if (store_) {
      // Tests still in flight end before the core goes.
      ui::testing::RunLoopUntil([&] { return store_->read(pendingDelayTestsProvider).empty(); },
                                std::chrono::seconds(40));
      action().cancelDelayTests();
    }
    keep_.reset();
    store_.reset();
    core_.reset();
    globalState().SetPresenter(nullptr);
    DatabaseTest::TearDown();
  }

  // Shows the view in a window of the size, inside a modal host.
  void Show(std::unique_ptr<Gtk::Widget> view, int width, int height) {
    view_ = std::move(view);
    host_ = std::make_unique<widgets::ModalHost>(*view_);
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(width, height);
    window_->set_child(*host_);
    window_->present();
    ASSERT_TRUE(WaitUntil([&] { return view_->get_width() == width && view_->get_height() > 0; }, 20000));
    Pump(100);
  }

  // What curl's request through the core's mixed port got back; "" when it failed.
  std::string CurlThroughCore(const std::string& url) {
    auto r = zelk::testing::CurlThroughProxy(url, mixed_port_);
    return r.status == 0 ? r.body : "";
  }

  ProxiesAction& action() { return store_->notifier(proxiesActionProvider); }
  std::optional<std::string> CoreNow(const std::string& group) {
    if (!ui::testing::RunSync(action().updateGroups(1), std::chrono::seconds(20))) return std::nullopt;
    const Group* g = getGroup(store_->read(groupsProvider), group);
    return g ? g->now : std::nullopt;
  }

  TestHttpServer target_{[](const std::string&) { return TestHttpServer::Reply(204, ""); }};
  std::string test_url_;
  int mixed_port_ = 0;
  CoreEventManager events_;
  std::shared_ptr<NoticePresenter> presenter_ = std::make_shared<NoticePresenter>();
  std::unique_ptr<RealCoreHome> core_;
  std::unique_ptr<ui::store::Container> store_;
  ui::store::Subscription keep_;
  std::unique_ptr<Gtk::Widget> view_;
  std::unique_ptr<widgets::ModalHost> host_;
  std::unique_ptr<Gtk::Window> window_;
};

}  // namespace zelk::app::testing
