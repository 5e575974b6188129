// The campus network card in a window on the virtual display, pressed through the X server:
// switched on it asks first, then writes the service's campus lines into the kernel patch
// settings (a user's entry for the same domain replaced, override-DNS held off), records what
// it manages and restarts the core; the configuration then built for the core carries the
// hosts with use-hosts on. Switched off, the campus entries go and the user's own stay. A long
// press picks the carrier line; while the mode is off the line waits for the next enabling.
// Without campus lines the profile's server domains are looked up on a local resolver with the
// line's subnet. The core link is a scripted one.
#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include "app/actions/setup/setup_home_testing.h"
#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/http/test_server.h"
#include "app/l10n/l10n.h"
#include "app/models/patch_config.h"
#include "app/pages/campus/campus_card.h"
#include "app/pages/campus/campus_mode.h"
#include "app/pages/page_picture_testing.h"
#include "app/state/answering_presenter_testing.h"
#include "app/widgets/context/context.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/theme/paint.h"
// Last: Xlib's macros clash with names in the headers above.
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_keyboard_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::campus {
namespace {

using namespace std::chrono_literals;
using app::testing::Pump;
using app::testing::TestHttpServer;
using app::testing::WaitUntil;

void RowsOf(Gtk::Widget& root, std::vector<widgets::ListItem*>& out) {
  if (auto* w = dynamic_cast<widgets::ListItem*>(&root)) out.push_back(w);
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) RowsOf(*c, out);
}

class CampusCardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    AppLocalizations::load("en");
    app::testing::PublishTestTheme();
    rig_ = std::make_unique<app::testing::ScriptedSetupRig>("campus_card");
    prefs_ = std::make_unique<Preferences>(rig_->home + "/shared_preferences.json");
    http_.SetProxyCallback([](const HttpRequest&) { return std::string("DIRECT"); });
    http_.SetValidateStatus([](int64_t) { return true; });
    CampusLinks links;
    links.prefs = prefs_.get();
    links.http = &http_;
    links.resolvers = {resolver_.url("/dns-query"), resolver_.url("/resolve")};
    links.remoteConfig = [this](ui::store::Container&) -> ui::Task<std::optional<RemoteConfig>> {
      auto config = RemoteConfig::fromJson(ui::Json{{"campusHosts", campus_lines_}});
      co_return config ? std::optional<RemoteConfig>(*config) : std::nullopt;
    };
    links.updateProfile = [this](ui::store::Container&, Profile) -> ui::Task<void> {
      ++updates_;
      co_return;
    };
    SetCampusLinks(std::move(links));
    globalState().SetPresenter(presenter_);
    store_ = std::make_unique<ui::store::Container>(rig_->Overrides());
    (void)store_->notifier(setupActionProvider);  // running, as in the application: a core restart applies the profile
    store_->notifier(viewSizeProvider).setValue({600, 400});
    // The user's own entries: one the campus lines also name, one of their own.
    store_->notifier(patchVortaConfigProvider)
        .setValue(CopyWith(store_->read(patchVortaConfigProvider), [](PatchVortaConfig& p) {
          p.hosts = {{"a.example", "192.0.2.1"}, {"mine.example", "192.0.2.9"}};
          p.dns.useHosts = false;
        }));
    store_->notifier(overrideDnsProvider).setValue(true);
    card_ = Gtk::make_managed<CampusNetworkCard>(*store_);
    card_->set_halign(Gtk::Align::START);
    card_->set_valign(Gtk::Align::START);
    card_->set_size_request(280, -1);
    ASSERT_TRUE(shown_.Show(*card_, 600, 400));
    host_ = shown_.host.get();
    window_ = shown_.window.get();
  }
  void TearDown() override {
    shown_.Close();
    store_.reset();
    globalState().SetPresenter(nullptr);
    SetCampusLinks({});
    prefs_.reset();
    rig_.reset();
  }
  void Press(Gtk::Widget& widget, int holdMs = 20) {
    app::testing::PressAt(window_->gobj(), widget.gobj(), 0.5, 0.5, holdMs);
  }
  const PatchVortaConfig& Patch() { return store_->read(patchVortaConfigProvider); }
  std::string Pref(const char* key) { return prefs_->getString(key).value_or("(none)"); }

  std::vector<std::string> campus_lines_{"10.9.9.1 a.example", "10.9.9.2 b.example"};
  int updates_ = 0;
  std::string last_query_;
  TestHttpServer resolver_{[this](const std::string& head) -> std::optional<std::string> {
    last_query_ = head.substr(0, head.find("\r\n"));
    return TestHttpServer::Reply(200, R"({"Status":0,"Answer":[{"name":"a.example.","type":1,"data":"10.7.7.7"}]})");
  }};
  HttpClient http_;
  std::unique_ptr<app::testing::ScriptedSetupRig> rig_;
  std::unique_ptr<Preferences> prefs_;
  std::shared_ptr<app::testing::AnsweringPresenter> presenter_ =
      std::make_shared<app::testing::AnsweringPresenter>(false);
  std::unique_ptr<ui::store::Container> store_;
  CampusNetworkCard* card_ = nullptr;
  app::testing::HostedWindow shown_;
  widgets::ModalHost* host_ = nullptr;
  Gtk::Window* window_ = nullptr;
};

TEST_F(CampusCardTest, OnAsksFirstThenWritesTheCampusHostsForTheRestartedCore) {
  const auto& l = AppLocalizations::of();
  // The older form of the mode (use-hosts and override-DNS both on) would count as on; here
  // use-hosts is off, so the card shows off.
  EXPECT_FALSE(card_->toggle().get_active());
  EXPECT_FALSE(card_->lineChip().get_visible());
  // Declined: nothing changes.
  Press(card_->toggle());
  ASSERT_TRUE(WaitUntil([&] { return presenter_->dialogs.size() == 1; }));
  EXPECT_EQ(presenter_->dialogs[0].first.message, l.campusNetworkNote());
  EXPECT_EQ(presenter_->dialogs[0].first.title, l.campusNetworkMode());
  Pump(100);
  EXPECT_FALSE(card_->toggle().get_active());
  EXPECT_EQ(Pref(kCampusEnabledKey), "(none)");
  EXPECT_EQ(rig_->lifecycle.restarts(), 0);

  // Confirmed: the campus lines in the patch settings, the core restarted.
  presenter_->answer = true;
  Press(card_->toggle());
  ASSERT_TRUE(WaitUntil([&] { return rig_->lifecycle.restarts() == 1 && rig_->Applies() == 1; }, 10000));
  EXPECT_TRUE(card_->toggle().get_active());
  EXPECT_EQ(Patch().hosts,
            (StringMap{{"a.example", "10.9.9.1"}, {"mine.example", "192.0.2.9"}, {"b.example", "10.9.9.2"}}));
  EXPECT_TRUE(Patch().dns.useHosts);
  EXPECT_FALSE(store_->read(overrideDnsProvider)) << "held off while the mode is on";
  EXPECT_EQ(Pref(kCampusEnabledKey), "1");
  EXPECT_EQ(Pref(kCampusManagedKeysKey), R"(["a.example","b.example"])");
  EXPECT_EQ(Pref(kCampusPreUseHostsKey), "0");
  EXPECT_EQ(updates_, 0) << "the test profile has no subscription URL";
  // The restarted core was given the profile with the campus hosts.
  const std::string on = rig_->CoreConfiguration();
  for (const char* part : {"hosts:", "a.example: \"10.9.9.1\"", "b.example: \"10.9.9.2\"",
                           "mine.example: \"192.0.2.9\"", "use-hosts: true"})
    EXPECT_NE(on.find(part), std::string::npos) << part << " in\n" << on;
}

TEST_F(CampusCardTest, OffLeavesTheUsersOwnHostsAndTheCoreLosesTheCampusOnes) {
  ApplyCampusNetworkEnabled(*store_, true, {{"a.example", "10.9.9.1"}, {"b.example", "10.9.9.2"}});
  Pump(200);
  ASSERT_TRUE(card_->toggle().get_active());
  // Off: the campus entries go, the user's own stays and keeps use-hosts on.
  Press(card_->toggle());
  ASSERT_TRUE(WaitUntil([&] { return rig_->lifecycle.restarts() == 1 && rig_->Applies() == 1; }, 10000));
  EXPECT_FALSE(card_->toggle().get_active());
  EXPECT_EQ(Patch().hosts, (StringMap{{"mine.example", "192.0.2.9"}}));
  EXPECT_TRUE(Patch().dns.useHosts);
  EXPECT_EQ(Pref(kCampusEnabledKey), "0");
  EXPECT_EQ(Pref(kCampusManagedKeysKey), "(none)");
  EXPECT_EQ(Pref(kCampusPreUseHostsKey), "(none)");
  const std::string off = rig_->CoreConfiguration();
  EXPECT_EQ(off.find("10.9.9.1"), std::string::npos) << off;
  EXPECT_NE(off.find("mine.example: \"192.0.2.9\""), std::string::npos) << off;
}

TEST_F(CampusCardTest, ALinePickedWhileOffIsUsedByTheNextLookupOfTheProfilesServers) {
  campus_lines_.clear();  // the service names none: the profile's servers are looked up
  // The long press: the four lines; "Line 1" picked.
  Press(*card_, 900);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && host_->top()->value() >= 1; }));
  std::vector<widgets::ListItem*> rows;
  RowsOf(*host_->top(), rows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1]->tile().title().get_text().raw(), AppLocalizations::of().campusOperatorTelecom());
  Press(*rows[1]);
  ASSERT_TRUE(WaitUntil([&] { return store_->read(campusOperatorProvider) == CampusOperator::telecom; }));
  EXPECT_TRUE(card_->lineChip().get_visible());
  EXPECT_EQ(card_->lineChip().get_text().raw(), AppLocalizations::of().campusOperatorTelecom());
  Pump(300);
  (void)pages::testing::Draw(*host_, "campus-card-line");
  EXPECT_EQ(rig_->lifecycle.restarts(), 0) << "off: the line waits for the next enabling";

  // Enabling: the profile's server (from the core's parse) looked up with the line's subnet.
  auto enabled = ui::testing::RunSync(EnableCampusNetwork(*store_), 20s);
  ASSERT_TRUE(enabled.has_value() && enabled->has_value()) << (enabled && !*enabled ? enabled->error().Text() : "");
  EXPECT_NE(last_query_.find("name=a.example&type=A&edns_client_subnet=202.96.128.0%2F24"), std::string::npos)
      << last_query_;
  EXPECT_EQ(Patch().hosts, (StringMap{{"a.example", "10.7.7.7"}, {"mine.example", "192.0.2.9"}}));
  // The same answer again: a refresh changes nothing and restarts nothing.
  const int restarts = rig_->lifecycle.restarts();
  auto refreshed = ui::testing::RunSync(RefreshHostsIfEnabled(*store_), 20s);
  ASSERT_TRUE(refreshed.has_value() && refreshed->has_value());
  EXPECT_FALSE(**refreshed);
  EXPECT_EQ(rig_->lifecycle.restarts(), restarts);
  // Without a current profile nothing can be looked up: "No found subscription", nothing applied.
  ApplyCampusNetworkEnabled(*store_, false);
  store_->notifier(currentProfileIdProvider).setValue(std::nullopt);
  auto refused = ui::testing::RunSync(EnableCampusNetwork(*store_), 20s);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().Message(), AppLocalizations::of().noFoundSubscription());
  EXPECT_FALSE(store_->read(campusNetworkEnabledProvider));
}

TEST_F(CampusCardTest, StartUpTakesTheOlderFormAsOnAndRecordsItsHosts) {
  store_->notifier(patchVortaConfigProvider).setValue(CopyWith(Patch(), [](PatchVortaConfig& p) {
    p.dns.useHosts = true;
  }));
  ASSERT_TRUE(store_->read(overrideDnsProvider));
  MigrateLegacyOverrideDns(*store_);
  EXPECT_TRUE(store_->read(campusNetworkEnabledProvider));
  EXPECT_EQ(Pref(kCampusEnabledKey), "1");
  EXPECT_EQ(LoadManagedHostKeys(*prefs_), (std::vector<std::string>{"a.example", "mine.example"}));
  EXPECT_FALSE(store_->read(overrideDnsProvider));
  EXPECT_TRUE(card_->toggle().get_active());
  // Stored keys are read leniently: trimmed, without empties and repeats; anything else is none.
  const std::vector<std::pair<std::string, std::vector<std::string>>> stored = {
      {R"([" x ", "", "x", 3, "y"])", {"x", "y"}},
      {"{}", {}},
      {"[\"x\"", {}},
      {ui::testing::DocumentNestedTooDeeply(), {}},
  };
  for (const auto& [text, keys] : stored) {
    (void)prefs_->setString(kCampusManagedKeysKey, text);
    EXPECT_EQ(LoadManagedHostKeys(*prefs_), keys) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace zelk::app::campus
