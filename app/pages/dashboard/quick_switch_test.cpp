// The Feature sheet's quick switch cards in a window on the virtual display, pressed through
// the X server: a tap beside a card's switch opens the sheet of its settings rows; the TUN row
// switched on reaches the core as the next kernel update, TUN on when the privileged helper
// service answers that it is ready, off when it is not there and its installation is refused
// (the card keeps showing the stored setting). The core is a scripted one: a real core with TUN
// on would take over the routes of the machine the tests run on. The stack row and the system
// proxy sheet's rows write their own fields.
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include <filesystem>

#include "app/actions/proxies/fake_core_testing.h"
#include "app/actions/setup/setup_action.h"
#include "app/core/helper/fake_helper.h"
#include "app/core/helper/helper_client.h"
#include "app/core/manager/core_manager.h"
#include "app/l10n/l10n.h"
#include "app/pages/dashboard/feature_cards.h"
#include "app/pages/page_picture_testing.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/system/system.h"
#include "app/widgets/context/context.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/theme/paint.h"
// Last: Xlib's macros clash with names in the headers above.
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::dashboard {
namespace {

using namespace std::chrono_literals;
using app::testing::FakeCore;
using app::testing::FakeHelper;
using app::testing::Pump;
using app::testing::WaitUntil;
using app::testing::XPointer;

template <class W>
W* FirstOf(Gtk::Widget& root) {
  if (auto* w = dynamic_cast<W*>(&root); w && root.get_visible()) return w;
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (W* found = FirstOf<W>(*c)) return found;
  return nullptr;
}
void AllOf(Gtk::Widget& root, std::vector<widgets::ListItem*>& out) {
  if (auto* w = dynamic_cast<widgets::ListItem*>(&root)) out.push_back(w);
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) AllOf(*c, out);
}

constexpr const char* kHelperPath = "/opt/zelkcloud/NimbraHelperService";
constexpr const char* kCoreDigest = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

class QuickSwitchTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  bool HelperReady() const { return GetParam(); }

  void SetUp() override {
    AppLocalizations::load("en");
    app::testing::PublishTestTheme();
    socket_ = ::testing::TempDir() + "/quick-helper-" + std::to_string(::getpid()) + ".sock";
    helper_ = std::make_unique<FakeHelper>(socket_, [this](const std::string& line, const std::string&) {
      if (!HelperReady()) return FakeHelper::Http(503, R"({"error":"not installed"})", "6");
      if (line.starts_with(std::string("GET /ping?coreSha256=") + kCoreDigest))
        return FakeHelper::Http(200, kHelperPath, "6", "text/plain");
      return FakeHelper::Http(404, "{}", "6");
    });
    ASSERT_TRUE(helper_->Listening());
    client_ = std::make_unique<HelperClient>(
        HelperClientOptions{.socketPath = socket_,
                            .expectedHelperPath = [] { return std::string(kHelperPath); },
                            .readCoreSha256 = [] { return std::optional<std::string>(kCoreDigest); }});
    SystemServices services;
    services.readiness = [this](bool log, std::optional<ui::Duration> timeout) {
      return client_->readiness(log, timeout);
    };
    services.systemdPresent = [] { return true; };
    services.helperPath = kHelperPath;
    services.helperWaitStep = 50ms;
    services.helperWaitLimit = 200ms;
    services.run = [this](const std::vector<std::string>& argv,
                          const std::optional<std::string>&) -> ui::Result<ui::ProcessExit> {
      ran_.push_back(argv);
      ui::ProcessExit exit;
      exit.status = 126;  // the user dismissed the administrator's prompt
      exit.stderrText = "Request dismissed";
      return exit;
    };
    system_ = std::make_unique<System>(std::move(services));
    SetupActionLinks links;
    links.authorizeCore = [this] { return system_->authorizeCore(); };
    SetupAction::SetLinks(std::move(links));

    core_->Answer(CoreMethod::updateConfig, FakeCore::Text(""));
    controller_ = app::testing::FakeController(core_);
    store_ = std::make_unique<ui::store::Container>(
        std::vector<ui::store::Override>{ui::store::OverrideWithValue(coreHandlerProvider, controller_.get()),
                                         ui::store::OverrideWithValue(initProvider, true)});
    store_->notifier(viewSizeProvider).setValue({900, 700});
    manager_ = std::make_unique<CoreManager>(*store_, events_,
                                             CoreManagerLinks{.showNotice = [](const std::string&, MessageLevel) {}});

    body_ = FeatureSheetBody(*store_);
    ASSERT_TRUE(shown_.Show(*body_, 900, 700));
    host_ = shown_.host.get();
    window_ = shown_.window.get();
  }
  void TearDown() override {
    shown_.Close();
    manager_.reset();
    store_.reset();
    SetupAction::SetLinks({});
    system_.reset();
    client_.reset();
    helper_.reset();
  }
  // A press at the widget's point (fractions of its size), as a mouse does.
  void Press(Gtk::Widget& widget, double fx = 0.5, double fy = 0.5) {
    app::testing::PressAt(window_->gobj(), widget.gobj(), fx, fy);
  }
  std::vector<QuickSwitchCard*> Cards() {
    std::vector<QuickSwitchCard*> cards;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
      if (auto* c = dynamic_cast<QuickSwitchCard*>(&w)) cards.push_back(c);
      for (Gtk::Widget* c = w.get_first_child(); c; c = c->get_next_sibling()) walk(*c);
    };
    walk(*body_);
    return cards;
  }
  // The rows of the sheet on top, once it has slid in.
  std::vector<widgets::ListItem*> SheetRows() {
    std::vector<widgets::ListItem*> rows;
    if (!WaitUntil([&] { return host_->layerCount() == 1 && host_->top()->value() >= 1; }, 30000)) return rows;
    AllOf(*host_->top(), rows);
    return rows;
  }
  Json LastUpdate() {
    auto calls = core_->CallsOf(CoreMethod::updateConfig);
    return calls.empty() ? Json() : calls.back().arguments;
  }

  std::string socket_;
  std::unique_ptr<FakeHelper> helper_;
  std::unique_ptr<HelperClient> client_;
  std::unique_ptr<System> system_;
  std::vector<std::vector<std::string>> ran_;
  std::shared_ptr<FakeCore> core_ = std::make_shared<FakeCore>();
  std::unique_ptr<CoreController> controller_;
  CoreEventManager events_;
  std::unique_ptr<ui::store::Container> store_;
  std::unique_ptr<CoreManager> manager_;
  Gtk::Widget* body_ = nullptr;
  app::testing::HostedWindow shown_;
  widgets::ModalHost* host_ = nullptr;
  Gtk::Window* window_ = nullptr;
};

TEST_P(QuickSwitchTest, TheTunSheetSwitchesTunOnThroughTheHelperAsFarAsItIsAuthorised) {
  auto cards = Cards();
  ASSERT_EQ(cards.size(), 2u);
  QuickSwitchCard& tun = *cards[0];
  EXPECT_FALSE(tun.toggle().get_active());
  // A tap on "Options", beside the switch: the sheet of the TUN rows, the switch untouched.
  Press(tun, 0.2, 0.8);
  auto rows = SheetRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->tile().title().get_text().raw(), "TUN");
  EXPECT_EQ(rows[1]->tile().title().get_text().raw(), AppLocalizations::of().stackMode());
  EXPECT_EQ(rows[1]->tile().subtitle()->get_text().raw(), "mixed");
  EXPECT_FALSE(store_->read(patchVortaConfigProvider).tun.enable);
  EXPECT_TRUE(core_->CallsOf(CoreMethod::updateConfig).empty());

  // The sheet's TUN switch: the stored setting, the card and the row follow at once.
  ASSERT_TRUE(rows[0]->toggleSwitch());
  Press(*rows[0]->toggleSwitch());
  EXPECT_TRUE(store_->read(patchVortaConfigProvider).tun.enable);
  EXPECT_TRUE(tun.toggle().get_active());
  EXPECT_TRUE(rows[0]->toggleSwitch()->get_active());
  Pump(300);
  (void)pages::testing::Draw(*host_, std::string("quick-switch-tun-sheet-") + (HelperReady() ? "ready" : "missing"));
  // The kernel update after the quiet time, with TUN on only where the helper is ready.
  ASSERT_TRUE(WaitUntil([&] { return !core_->CallsOf(CoreMethod::updateConfig).empty(); }, 10000));
  EXPECT_EQ(LastUpdate()["tun"]["enable"], HelperReady()) << LastUpdate().dump();
  EXPECT_EQ(LastUpdate()["tun"]["stack"], std::string(StoredName(TunStack::mixed))) << LastUpdate().dump();
  const auto asked = helper_->Requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.front().first.starts_with(std::string("GET /ping?coreSha256=") + kCoreDigest))
      << asked.front().first;
  if (HelperReady()) {
    EXPECT_TRUE(ran_.empty()) << "no installation while the helper is ready";
    EXPECT_EQ(store_->read(authorizedTunEnableProvider), TunAuthorizationState::authorized);
  } else {
    // Not there: its installation is asked for with the administrator's prompt, refused here.
    ASSERT_EQ(ran_.size(), 1u);
    EXPECT_EQ(ran_[0], (std::vector<std::string>{"pkexec", kHelperPath, "install"}));
    EXPECT_EQ(store_->read(authorizedTunEnableProvider), TunAuthorizationState::unauthorized);
    EXPECT_TRUE(tun.toggle().get_active()) << "the card shows the stored setting";
  }
  EXPECT_EQ(core_->CallsOf(CoreMethod::updateConfig).size(), 1u);

  // The stack row: the options dialog, its choice stored and shown.
  Press(*rows[1]);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 2 && host_->top()->value() >= 1; }, 30000));
  std::vector<widgets::ListItem*> options;
  AllOf(*host_->top(), options);
  ASSERT_EQ(options.size(), 3u);
  Press(*options[0]);  // gvisor
  ASSERT_TRUE(WaitUntil([&] { return store_->read(patchVortaConfigProvider).tun.stack == TunStack::gvisor; }, 30000));
  EXPECT_EQ(rows[1]->tile().subtitle()->get_text().raw(), "gvisor");
  EXPECT_TRUE(store_->read(patchVortaConfigProvider).tun.enable) << "only the stack changed";
  ASSERT_TRUE(WaitUntil([&] { return core_->CallsOf(CoreMethod::updateConfig).size() == 2; }, 10000));
  EXPECT_EQ(LastUpdate()["tun"]["stack"], std::string(StoredName(TunStack::gvisor))) << LastUpdate().dump();
  EXPECT_EQ(LastUpdate()["tun"]["enable"], HelperReady());
  EXPECT_EQ(helper_->Requests().size(), asked.size()) << "asked once: the answer is kept";
}

TEST_P(QuickSwitchTest, TheSystemProxySheetWritesItsOwnSwitch) {
  auto cards = Cards();
  ASSERT_EQ(cards.size(), 2u);
  QuickSwitchCard& proxy = *cards[1];
  const NetworkProps before = store_->read(networkSettingProvider);
  Press(proxy, 0.2, 0.8);
  auto rows = SheetRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->tile().title().get_text().raw(), AppLocalizations::of().systemProxy());
  EXPECT_EQ(rows[1]->tile().title().get_text().raw(), AppLocalizations::of().bypassDomain());
  EXPECT_EQ(rows[0]->toggleSwitch()->get_active(), before.systemProxy);
  // The row's switch: the card follows; nothing else of the settings changes.
  Press(*rows[0]->toggleSwitch());
  EXPECT_EQ(store_->read(networkSettingProvider).systemProxy, !before.systemProxy);
  EXPECT_EQ(rows[0]->toggleSwitch()->get_active(), !before.systemProxy);
  EXPECT_EQ(proxy.toggle().get_active(), !before.systemProxy);
  NetworkProps expected = before;
  expected.systemProxy = !before.systemProxy;
  EXPECT_TRUE(store_->read(networkSettingProvider) == expected);
  EXPECT_EQ(host_->layerCount(), 1u) << "the switch only toggles";
  EXPECT_TRUE(core_->CallsOf(CoreMethod::updateConfig).empty()) << "the core takes no system proxy setting";
}

// The VPN card is no default card: it shows where the stored list of dashboard cards names it.
// Its sheet lists the VPN switch, the VPN's system proxy (whose second line says when the local
// proxy's authentication keeps it from applying) and the stack; the switch writes only its field.
TEST_P(QuickSwitchTest, TheVpnCardShowsWhereTheStoredCardsNameItAndWritesItsOwnSwitch) {
  ASSERT_EQ(Cards().size(), 2u) << "not among the default cards";
  shown_.Close();
  store_->notifier(appSettingProvider).update([](const AppSettingProps& a) {
    AppSettingProps next = a;
    next.dashboardWidgets.push_back(DashboardWidget::vpnButton);
    return next;
  });
  body_ = FeatureSheetBody(*store_);
  ASSERT_TRUE(shown_.Show(*body_, 900, 700));
  host_ = shown_.host.get();
  window_ = shown_.window.get();
  auto cards = Cards();
  ASSERT_EQ(cards.size(), 3u);
  QuickSwitchCard& vpn = *cards[2];
  const VpnProps before = store_->read(vpnSettingProvider);
  EXPECT_EQ(vpn.toggle().get_active(), before.enable);
  Press(vpn, 0.2, 0.8);
  auto rows = SheetRows();
  ASSERT_EQ(rows.size(), 3u);
  const auto& l = AppLocalizations::of();
  EXPECT_EQ(rows[0]->tile().title().get_text().raw(), "VPN");
  EXPECT_EQ(rows[1]->tile().title().get_text().raw(), l.systemProxy());
  EXPECT_EQ(rows[2]->tile().title().get_text().raw(), l.stackMode());
  ASSERT_TRUE(rows[1]->tile().subtitle());
  EXPECT_EQ(rows[1]->tile().subtitle()->get_text().raw(), l.systemProxyDesc());
  (void)pages::testing::Draw(*host_, std::string("quick-switch-vpn-sheet-") + (HelperReady() ? "ready" : "missing"));

  Press(*rows[0]->toggleSwitch());
  VpnProps expected = before;
  expected.enable = !before.enable;
  EXPECT_TRUE(store_->read(vpnSettingProvider) == expected);
  EXPECT_EQ(vpn.toggle().get_active(), expected.enable) << "the card follows its row";
  EXPECT_TRUE(core_->CallsOf(CoreMethod::updateConfig).empty()) << "no part of the core takes the VPN setting";

  store_->notifier(networkSettingProvider).update([](const NetworkProps& n) {
    NetworkProps next = n;
    next.authentication.enable = true;
    return next;
  });
  EXPECT_EQ(rows[1]->tile().subtitle()->get_text().raw(), l.authenticationSystemProxyDesc());
}

// Presses held as a hand holds them (about a tenth of a second) while the cards and the sheet
// render again under the hand, each let go after that frame: a tap beside a card's switch
// opens its sheet, the sheet's switch switches, the stack row opens its choices.
TEST_P(QuickSwitchTest, PressesHeldThroughARenderLandWhenLetGo) {
  auto cards = Cards();
  ASSERT_EQ(cards.size(), 2u);
  QuickSwitchCard& tun = *cards[0];
  // What makes the cards and the rows render: a setting each of them follows changes, and a
  // frame lays the window out again.
  auto render = [&] {
    store_->notifier(networkSettingProvider).update([](const NetworkProps& n) {
      NetworkProps next = n;
      next.systemProxy = !n.systemProxy;
      return next;
    });
    store_->notifier(patchVortaConfigProvider)
        .setValue(CopyWith(store_->read(patchVortaConfigProvider),
                           [](PatchVortaConfig& p) { p.keepAliveInterval = p.keepAliveInterval + 1; }));
    ASSERT_TRUE(app::testing::PassesALayout(GTK_WIDGET(window_->gobj())));
  };
  auto heldThroughARender = [&](Gtk::Widget& widget, double fx = 0.5, double fy = 0.5) {
    XPointer pointer(window_->gobj());
    ASSERT_TRUE(app::testing::HoldAt(pointer, window_->gobj(), widget.gobj(), fx, fy)) << "the window took the press";
    render();
    ASSERT_TRUE(pointer.letGo()) << "the window took the release";
  };

  heldThroughARender(tun, 0.2, 0.8);
  auto rows = SheetRows();
  ASSERT_EQ(rows.size(), 2u) << "the card's sheet opened";
  ASSERT_TRUE(rows[0]->toggleSwitch());
  heldThroughARender(*rows[0]->toggleSwitch());
  EXPECT_TRUE(WaitUntil([&] { return store_->read(patchVortaConfigProvider).tun.enable; }, 10000)) << "switched on";
  EXPECT_TRUE(tun.toggle().get_active());
  heldThroughARender(*rows[1]);
  EXPECT_TRUE(WaitUntil([&] { return host_->layerCount() == 2; }, 30000)) << "the stack's choices opened";
}

INSTANTIATE_TEST_SUITE_P(Helper, QuickSwitchTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HelperReady" : "HelperMissing"; });

}  // namespace
}  // namespace zelk::app::dashboard
