// Profile updates against the real core process and a local subscription server: the download
// goes through the UI's request layer, the core checks the document, the record is stored with
// the server's label and quota, and the current profile is applied again; a document the core
// refuses changes nothing; an apply downloads a profile whose document went missing.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/actions/profiles/geo_resource_action.h"
#include "app/actions/profiles/profiles_action.h"
#include "app/actions/proxies/notice_presenter_testing.h"
#include "app/actions/proxies/real_core_testing.h"
#include "app/actions/setup/setup_action.h"
#include "app/common/crypto/crypto.h"
#include "app/common/schedule/debouncer.h"
#include "app/configcrypt/config_writer.h"
#include "app/core/actions/core_action.h"
#include "app/core/manager/core_manager.h"
#include "app/database/database_testing.h"
#include "app/database/profiles_dao.h"
#include "app/http/request.h"
#include "app/http/test_server.h"
#include "app/prefs/secure_preferences.h"
#include "app/profile/core_reads_testing.h"
#include "app/profile/profile_paths.h"
#include "app/profile/subscription_decoder.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/state/global_state.h"
#include "app/status/status_manager.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::store::OverrideWithValue;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

const std::string kDocument =
    "proxies:\n  - {name: up, type: http, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n  - {name: Pick, type: select, proxies: [up]}\nrules:\n  - MATCH,DIRECT\n";

// Cuts the path out of the request line: in "GET /sub/good HTTP/1.1" the path starts at 4 and the
// next space is at 13, so 9 characters are taken. A method of another length does not fit: "HEAD
// /x HTTP/1.1" yields an empty string.
std::string PathOf(const std::string& head) { return head.substr(4, head.find(' ', 4) - 4); }

// Joins the profile and setup actions to one ProfileFiles over a local server, a test database and
// a real core. A test calls Make with its profile before it uses the store, since SetUp leaves
// store_ empty.
class ProfilesCoreTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    globalState().SetPresenter(presenter_);
    // The hash is global and outlives a test; a leftover value would end the wait for a new apply
    // at once.
    globalState().lastConfigMd5.reset();
    core_ = std::make_unique<testing::RealCoreHome>("profiles_core", events_);
    profiles_dir_ = core_->home() + "/profiles";
    paths_ = std::make_unique<AppPath>(core_->home(), core_->home() + "/tmp", core_->home() + "/cache", std::nullopt);
    secure_ = std::make_unique<SecurePreferences>(*prefs_, cipher_);
    ProfileDocumentEnv env;
    env.profilesDir = profiles_dir_;
    env.download = [this](std::string url) { return request_.getFileResponseForUrl(std::move(url)); };
    env.decrypt = SubscriptionDecoder(*secure_);
    files_ = std::make_unique<ProfileFiles>(std::move(env));

    ProfilesActionLinks links;
    // The written return type matters: with plain deduction the lambda would return a copy of
    // AppPath instead of the object paths_ owns.
    links.paths = [this]() -> const AppPath& { return *paths_; };
    links.update = [this](Profile p, ConfigValidator v) { return files_->update(std::move(p), std::move(v)); };
    ProfilesAction::SetLinks(std::move(links));
    SetupActionLinks setup;
    setup.paths = [this]() -> const AppPath& { return *paths_; };
    setup.checkAndUpdateAndCopy = [this](Profile p, ConfigValidator v) {
      return files_->checkAndUpdateAndCopy(std::move(p), std::move(v));
    };
    SetupAction::SetLinks(std::move(setup));
  }
  void TearDown() override {
    // The pending debounced apply is cancelled first, and the loop then runs briefly so that work
    // already queued can go on while the store and the core still exist.
    ui::debouncer().cancel(ui::FunctionTag::applyProfile);
    ui::testing::RunLoopFor(50ms);
    // The subscription goes before its container, and the container before the core, whose
    // controller it was given by raw pointer.
    keep_current_.reset();
    store_.reset();
    core_.reset();
    // The links are static and their lambdas capture this fixture, so they must not stay set after
    // it.
    ProfilesAction::SetLinks({});
    SetupAction::SetLinks({});
    globalState().SetPresenter(nullptr);
    DatabaseTest::TearDown();
  }

  // Stores the profile as current and connects the core.
  void Make(Profile profile, GeoXUrl geo = {}) {
    Ok(Db().profilesDao().setAll({profile}));
    PatchVortaConfig patch;
    patch.geoXUrl = geo;
    // No resolver of the core's own: its policy would need real geo databases.
    patch.dns.enable = false;
    patch.dns.nameserverPolicy.clear();
    patch.dns.fallbackFilter.geoip = false;
    store_ = std::make_unique<ui::store::Container>(std::vector<ui::store::Override>{
        OverrideWithValue(databaseProvider, &Db()), OverrideWithValue(coreHandlerProvider, &core_->controller()),
        OverrideWithValue(currentProfileIdProvider, std::optional<int64_t>(profile.id)),
        OverrideWithValue(patchVortaConfigProvider, patch)});
    // The settings store keeps the current id alive in the application.
    keep_current_ = store_->listen(currentProfileIdProvider, [](const auto*, const auto&) {});
    // The provider's list is filled from the database while the loop runs, so it is awaited before
    // an action looks for the profile.
    ASSERT_TRUE(RunLoopUntil([&] { return store_->read(profilesProvider).size() == 1; }, 5s));
    ASSERT_TRUE(RunSync(store_->notifier(coreActionProvider).connectCore(), 40s));
    ASSERT_EQ(store_->read(coreStatusProvider), CoreStatus::connected) << ::testing::PrintToString(presenter_->notices);
    store_->notifier(initProvider).setValue(true);
  }
  // Returns a copy of the record as the store has it now. An unknown id gives a default Profile,
  // so a test that dereferences an optional field needs the record to be there.
  Profile Stored(int64_t id) {
    const Profile* p = getProfile(store_->read(profilesProvider), id);
    return p ? *p : Profile{};
  }
  // Counts since the fixture began, not since the last call, so expected numbers add up through a
  // test.
  int Downloads(const std::string& path) {
    int n = 0;
    for (const auto& head : server_.heads()) n += PathOf(head) == path;
    return n;
  }

  app::testing::TestHttpServer server_{[](const std::string& head) -> std::optional<std::string> {
    const std::string path = PathOf(head);
    if (path == "/sub/good") {
      // A profile without a label takes "Home" from the file name, and the four quota numbers
      // become SubscriptionInfo{1, 2, 30, 40}.
      return app::testing::TestHttpServer::Reply(
          200, kDocument,
          "Content-Disposition: attachment; filename=\"Home\"\r\n"
          "Subscription-Userinfo: upload=1; download=2; total=30; expire=40\r\n");
    }
    // The status is 200, so the download itself succeeds and the refusal of the unclosed list is
    // left to the core's check.
    if (path == "/sub/broken") return app::testing::TestHttpServer::Reply(200, "mixed-port: 7890\nrules: [unclosed\n");
    // The bytes the core installed at its first start (the test's geo assets), and others.
    if (path == "/geo/same") return app::testing::TestHttpServer::Reply(200, "geo");
    if (path == "/geo/other") return app::testing::TestHttpServer::Reply(200, "not a site list");
    return app::testing::TestHttpServer::Reply(404, "");
  }};
  Request request_{{[] { return std::string("browser/test"); }, [] { return std::string("ua/test"); },
                    [] { return std::string("sub/test"); }}};
  CoreEventManager events_;
  std::shared_ptr<testing::NoticePresenter> presenter_ = std::make_shared<testing::NoticePresenter>();
  PrefsCipher cipher_{ui::Sha256("profiles core test")};
  std::unique_ptr<SecurePreferences> secure_;
  std::unique_ptr<testing::RealCoreHome> core_;
  std::string profiles_dir_;
  std::unique_ptr<AppPath> paths_;
  std::unique_ptr<ProfileFiles> files_;
  std::unique_ptr<ui::store::Container> store_;
  ui::store::Subscription keep_current_;
};

// An apply fetches the document, an update replaces it and triggers another apply, a broken
// document is refused, and a delete removes the document and the current id. The stages build on
// the state left by the one before.
TEST_F(ProfilesCoreTest, ACheckedDownloadIsStoredAndAppliedARefusedOneChangesNothing) {
  Profile profile;
  profile.id = 31;
  profile.url = server_.url("/sub/good");
  profile.autoUpdateDuration = 24h;
  Make(profile);
  // Applied once (which fetches the missing document), so that a later change is set up again.
  ASSERT_TRUE(RunSync(store_->notifier(setupActionProvider).applyProfile({.force = true}), 60s));
  ASSERT_EQ(Downloads("/sub/good"), 1);
  // Clearing the hash and removing config.yaml wipes the traces of the first apply, so their
  // return proves that the update caused another.
  globalState().lastConfigMd5.reset();
  const std::string applied = core_->home() + "/config.yaml";
  fs::remove(applied);

  auto updated = RunSync(store_->notifier(profilesActionProvider).updateProfile(Stored(31)), 30s);
  ASSERT_TRUE(updated && *updated) << (updated ? updated->error().Text() : "timeout");
  // One download came from the first apply and one from the update, which fetches although the
  // document is already on disk.
  EXPECT_EQ(Downloads("/sub/good"), 2);
  EXPECT_EQ(Stored(31).label, "Home");
  EXPECT_EQ(Stored(31).subscriptionInfo, (SubscriptionInfo{1, 2, 30, 40}));
  const std::string document = profileDiskPath(profiles_dir_, 31);
  EXPECT_EQ(testing::CoreReads(document), kDocument);
  // The current profile: applied again after the setup's debounce.
  ASSERT_TRUE(RunLoopUntil([&] { return globalState().lastConfigMd5.has_value(); }, 30s))
      << ::testing::PrintToString(presenter_->notices);
  EXPECT_TRUE(fs::exists(applied));

  Profile broken = Stored(31);
  broken.url = server_.url("/sub/broken");
  // Read before the refused update; the equal date afterwards shows that the record was not
  // touched.
  const int64_t lastUpdate = *Stored(31).lastUpdateDate;
  auto refused = RunSync(store_->notifier(profilesActionProvider).updateProfile(broken), 30s);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_FALSE(refused->error().Message().empty());
  EXPECT_EQ(testing::CoreReads(document), kDocument) << "the working document stays";
  EXPECT_EQ(Stored(31).lastUpdateDate, lastUpdate);
  // The rejected URL travelled in the passed copy, so the stored record must still hold the
  // earlier one.
  EXPECT_EQ(Stored(31).url, server_.url("/sub/good"));

  auto gone = RunSync(store_->notifier(profilesActionProvider).deleteProfile(31), 30s);
  ASSERT_TRUE(gone && *gone);
  EXPECT_FALSE(fs::exists(document));
  EXPECT_EQ(store_->read(currentProfileIdProvider), std::nullopt);
}

TEST_F(ProfilesCoreTest, AnApplyDownloadsAProfileWhoseDocumentWentMissing) {
  Profile profile;
  profile.id = 32;
  profile.label = "remote";
  profile.url = server_.url("/sub/good");
  profile.autoUpdateDuration = 24h;
  Make(profile);
  // Make stores the record but no document, so the apply below starts from the missing file.
  ASSERT_FALSE(fs::exists(profileDiskPath(profiles_dir_, 32)));

  auto applied = RunSync(store_->notifier(setupActionProvider).applyProfile({.force = true}), 60s);
  ASSERT_TRUE(applied && *applied) << ::testing::PrintToString(presenter_->notices);
  EXPECT_EQ(Downloads("/sub/good"), 1);
  EXPECT_EQ(testing::CoreReads(profileDiskPath(profiles_dir_, 32)), kDocument);
  // The store's list follows the database, so the new date may show up there only after the apply
  // has returned.
  ASSERT_TRUE(RunLoopUntil([&] { return Stored(32).lastUpdateDate.has_value(); }, 5s));
  EXPECT_EQ(Stored(32).label, "remote") << "a label of its own is kept";
  // With the document there, the next apply downloads nothing.
  ASSERT_TRUE(RunSync(store_->notifier(setupActionProvider).applyProfile({.force = true}), 60s));
  // The force flag repeats the setup, not the download: the count stays 1.
  EXPECT_EQ(Downloads("/sub/good"), 1);
}

// An update's result says that it began; its end arrives as a core event, which CoreManager hands
// to handleCoreUpdate, and shows up in the status messages. The test plays a skipped file first,
// then a refused one.
TEST_F(ProfilesCoreTest, AGeoUpdateTheUserStartsIsAnnouncedWhenTheCoreReportsItsEnd) {
  Profile profile;
  profile.id = 33;
  profile.label = "local";
  // This profile has no URL to download from, so its document is written beforehand.
  ASSERT_TRUE(WriteEncryptedConfigFileSync(profileDiskPath(profiles_dir_, 33), kDocument));
  Make(profile, GeoXUrl{}.copyWithResource(GeoResource::GEOSITE, server_.url("/geo/same")));
  CoreManagerLinks links;
  links.handleGeoUpdate = [this](GeoResource r, bool updating, bool skipped, const std::optional<std::string>& error) {
    store_->notifier(geoResourceActionProvider).handleCoreUpdate(r, updating, skipped, error);
  };
  CoreManager manager(*store_, events_, std::move(links));
  StatusManager status(*store_);
  auto notices = [&] {
    std::vector<std::pair<std::string, MessageLevel>> out;
    // Entries come newest first: after the second update index 0 holds the error, and the earlier
    // info text has moved to index 1.
    for (const auto& e : status.messages().entries()) out.emplace_back(e.message.text, e.message.level);
    return out;
  };
  GeoResourceAction& geo = store_->notifier(geoResourceActionProvider);

  // The same bytes as installed: the core skips the file.
  auto started = RunSync(geo.updateGeoResource(GeoResource::GEOSITE), 60s);
  ASSERT_TRUE(started && *started) << (started ? started->error().Text() : "timeout");
  ASSERT_TRUE(RunLoopUntil([&] { return !notices().empty(); }, 30s)) << ::testing::PrintToString(presenter_->notices);
  EXPECT_EQ(notices(),
            (std::vector<std::pair<std::string, MessageLevel>>{{"GEOSITE is up to date", MessageLevel::info}}));
  EXPECT_TRUE(store_->read(updatingKeysProvider).empty());
  EXPECT_NE(std::find(presenter_->notices.begin(), presenter_->notices.end(), "Updating GEOSITE..."),
            presenter_->notices.end());

  // Another download URL, applied by the update itself: the core refuses what it gets.
  ASSERT_TRUE(geo.updateGeoResourceUrl(GeoResource::GEOSITE, server_.url("/geo/other")));
  auto again = RunSync(geo.updateGeoResource(GeoResource::GEOSITE), 60s);
  // Success is expected here despite the bad bytes: the refusal comes later, through the event, as
  // an error message.
  ASSERT_TRUE(again && *again) << (again ? again->error().Text() : "timeout");
  ASSERT_TRUE(RunLoopUntil([&] { return notices().size() == 2; }, 30s));
  EXPECT_EQ(notices()[0].second, MessageLevel::error);
  // The search is case-sensitive: the earlier "GEOSITE is up to date" would not match "GeoSite".
  EXPECT_NE(notices()[0].first.find("GeoSite"), std::string::npos) << notices()[0].first;
  EXPECT_TRUE(store_->read(updatingKeysProvider).empty());
  EXPECT_GE(Downloads("/geo/other"), 1);
}

}  // namespace
}  // namespace zelk::app
