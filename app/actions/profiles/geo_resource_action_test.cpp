// The geo databases' intents over a scripted core: which event types name a resource, which
// ends of an update are announced (only those the user started, once), how a refused update
// removes its mark again, and which download URLs are taken.
#include "app/actions/profiles/geo_resource_action.h"

#include <gtest/gtest.h>

#include "app/actions/profiles/updating_action.h"
#include "app/common/schedule/debouncer.h"
#include "app/core/actions/action_testing.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/status/status_manager.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedCore;
using ui::store::OverrideWithValue;
using ui::testing::RunLoopFor;
using ui::testing::RunSync;

// Each test gets its own container and a core that accepts geo updates by answering with empty
// text; a test that needs a refusal scripts another reply first.
class GeoResourceActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_ = std::make_unique<CoreController>(nullptr, CoreControllerPaths{}, core_);
    core_->Reply(CoreMethod::updateGeoData, Json(""));
    container_ = std::make_unique<ui::store::Container>(
        std::vector<ui::store::Override>{OverrideWithValue(coreHandlerProvider, controller_.get())});
    // Connected before the action is first read: any other status reaching its listener would
    // empty the tables under test.
    container_->notifier(coreStatusProvider).setValue(CoreStatus::connected);
    status_ = std::make_unique<StatusManager>(*container_);
  }
  // The debouncer is shared by the whole process, so a pending apply is cancelled before the
  // container it would work on goes. The status manager was built on the container and therefore
  // goes first.
  void TearDown() override {
    ui::debouncer().cancel(ui::FunctionTag::applyProfile);
    status_.reset();
    container_.reset();
  }

  GeoResourceAction& action() { return container_->notifier(geoResourceActionProvider); }
  bool Marked(GeoResource r) { return container_->read(updatingKeysProvider).contains(UpdatingKey(r)); }
  // Runs the loop briefly before reading, so that notices still on their way to the status manager
  // are counted, and a test expecting none does not pass too early.
  std::vector<std::pair<std::string, MessageLevel>> Notices() {
    RunLoopFor(10ms);
    std::vector<std::pair<std::string, MessageLevel>> out;
    for (const auto& e : status_->messages().entries()) out.emplace_back(e.message.text, e.message.level);
    return out;
  }
  // Two results are folded into one: an update that does not end within five seconds becomes a
  // timeout failure, otherwise the action's own result is passed on.
  ui::Result<void> Update(GeoResource r) {
    auto done = RunSync(action().updateGeoResource(r), 5s);
    if (!done) return ui::Fail(ui::Error::Timeout("the update did not finish"));
    return *done;
  }

  std::shared_ptr<ScriptedCore> core_ = std::make_shared<ScriptedCore>();
  std::unique_ptr<CoreController> controller_;
  std::unique_ptr<ui::store::Container> container_;
  std::unique_ptr<StatusManager> status_;
};

TEST_F(GeoResourceActionTest, EventTypesNameResourcesInAnyLetterCase) {
  const std::vector<std::pair<std::string, GeoResource>> accepted = {
      {"mmdb", GeoResource::MMDB},   {"ASN", GeoResource::ASN},          {"geo-ip", GeoResource::GEOIP},
      {"GeoIP", GeoResource::GEOIP}, {"Geo-Site", GeoResource::GEOSITE}, {"geosite", GeoResource::GEOSITE}};
  for (const auto& [type, resource] : accepted) {
    SCOPED_TRACE(type);
    // A start followed by an end, without a user's request: the mark appears and goes, and no
    // notice may come of it.
    ASSERT_TRUE(action().handleCoreUpdate(type, true, false, std::nullopt));
    EXPECT_TRUE(Marked(resource));
    ASSERT_TRUE(action().handleCoreUpdate(type, false, false, std::nullopt));
    EXPECT_FALSE(Marked(resource));
  }
  // Near misses of the accepted names: an underscore in place of the hyphen, an added digit, empty
  // text and an unrelated word. Each must fail before any mark is set.
  for (const std::string type : {"geo_site", "geoip2", "", "country"}) {
    SCOPED_TRACE(type);
    auto r = action().handleCoreUpdate(type, true, false, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("Invalid geo resource"), std::string::npos);
  }
  EXPECT_TRUE(container_->read(updatingKeysProvider).empty());
  EXPECT_TRUE(Notices().empty()) << "no update was started by the user";
}

TEST_F(GeoResourceActionTest, TheEndOfAnUpdateTheUserStartedIsAnnouncedOnce) {
  struct Case {
    const char* name;
    bool skipped;
    std::optional<std::string> error;
    std::pair<std::string, MessageLevel> notice;
  };
  const std::vector<Case> cases = {
      {"updated", false, std::nullopt, {"GEOIP updated", MessageLevel::info}},
      {"skipped", true, std::nullopt, {"GEOIP is up to date", MessageLevel::info}},
      {"failed", false, "download GEOIP: i/o timeout", {"download GEOIP: i/o timeout", MessageLevel::error}},
      {"empty error", false, "", {"GEOIP updated", MessageLevel::info}},
  };
  // Every case needs an action without requests and an empty notice list, so the fixture is taken
  // down and set up again by hand within the one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(Update(GeoResource::GEOIP));
    EXPECT_EQ(core_->LastArguments(CoreMethod::updateGeoData), Json("GEOIP"));
    EXPECT_TRUE(Marked(GeoResource::GEOIP));
    // The core's start event comes after the user's update has set the mark; it reuses that token
    // and must not announce anything.
    ASSERT_TRUE(action().handleCoreUpdate("geoip", true, false, std::nullopt));
    EXPECT_TRUE(Notices().empty());
    ASSERT_TRUE(action().handleCoreUpdate("geoip", false, c.skipped, c.error));
    EXPECT_FALSE(Marked(GeoResource::GEOIP));
    ASSERT_TRUE(action().handleCoreUpdate("geoip", false, c.skipped, c.error));  // a repeated end
    const auto notices = Notices();
    // Two end events were sent and one notice is expected: the first end erased the request, so
    // the second found none.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], c.notice);
  }
}

TEST_F(GeoResourceActionTest, ARefusedUpdateFailsWithTheCoresTextAndLeavesNoMark) {
  // Non-empty text is a refusal even though the call itself succeeded; the caller gets that text
  // as its error.
  core_->Reply(CoreMethod::updateGeoData, Json("geo update already in progress: ASN"));
  auto refused = Update(GeoResource::ASN);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "geo update already in progress: ASN");
  EXPECT_FALSE(Marked(GeoResource::ASN));
  EXPECT_FALSE(action().requested(GeoResource::ASN));
  // Now the call itself fails, the other way out of the update; it must remove the mark and the
  // request just the same.
  core_->Fail(CoreMethod::updateGeoData, CoreFailure("transport_disconnected", "Core RPC client is closed"));
  auto unreachable = Update(GeoResource::ASN);
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(Marked(GeoResource::ASN));
  // Its end event, should one come, is not announced.
  ASSERT_TRUE(action().handleCoreUpdate("asn", false, false, std::nullopt));
  EXPECT_TRUE(Notices().empty());
}

// The store can end while the user's update awaits the core (the application's end): the
// refusal that comes later ends the update without touching the action it belonged to.
TEST_F(GeoResourceActionTest, AnUpdateTheStoreEndsUnderFinishesWithoutItsAction) {
  core_->Reply(CoreMethod::updateGeoData, Json("geo update already in progress: ASN"));
  core_->Hold(CoreMethod::updateGeoData);
  ui::Future<ui::Result<void>> update = ui::Start(action().updateGeoResource(GeoResource::ASN));
  // Waiting for the call to reach the core makes sure the update is past the profile apply and
  // suspended on the held answer when the store goes.
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return core_->CallCount(CoreMethod::updateGeoData) > 0; }, 10s));
  ASSERT_FALSE(update.IsDone());
  status_.reset();
  container_.reset();
  // The answer arrives with the action destroyed, so the update must notice the expired handle
  // before it touches its tables.
  core_->Release(CoreMethod::updateGeoData);
  const std::optional<ui::Result<void>> given = ui::testing::Wait(update, 10s);
  ASSERT_TRUE(given.has_value()) << "the caller was never answered";
  EXPECT_FALSE(*given);
}

TEST_F(GeoResourceActionTest, ALostLinkForgetsWhatTheUserAskedFor) {
  ASSERT_TRUE(Update(GeoResource::MMDB));
  EXPECT_TRUE(action().requested(GeoResource::MMDB));
  // Leaving connected triggers the listener set up in Build, which empties both tables at once.
  container_->notifier(coreStatusProvider).setValue(CoreStatus::disconnected);
  EXPECT_FALSE(action().requested(GeoResource::MMDB));
  EXPECT_FALSE(action().hasToken(GeoResource::MMDB));
  container_->notifier(coreStatusProvider).setValue(CoreStatus::connected);
  // The link is back, but the request was forgotten, so this end counts as one the core started
  // itself and is not announced.
  ASSERT_TRUE(action().handleCoreUpdate("mmdb", false, false, std::nullopt));
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(container_->exists(updatingActionProvider)) << "the sweep of stale marks exists beside the action";
}

TEST_F(GeoResourceActionTest, AStopWithAnotherTokenLeavesTheMarkAlone) {
  const int64_t first = action()._startUpdating(GeoResource::GEOSITE);
  EXPECT_EQ(action()._startUpdating(GeoResource::GEOSITE), first) << "one mark per resource";
  // A token that differs from the stored one by one is enough to be ignored; the mark belongs to
  // whoever holds the matching token.
  action()._stopUpdating(GeoResource::GEOSITE, first + 1);
  EXPECT_TRUE(Marked(GeoResource::GEOSITE));
  action()._stopUpdating(GeoResource::GEOSITE, first);
  EXPECT_FALSE(Marked(GeoResource::GEOSITE));
  action()._stopUpdating(GeoResource::GEOSITE);  // nothing left: nothing happens
  EXPECT_FALSE(Marked(GeoResource::GEOSITE));
}

TEST_F(GeoResourceActionTest, OnlyAnHttpHttpsOrFtpUrlWithAHostBecomesTheDownloadUrl) {
  struct Case {
    const char* url;
    bool taken;
  };
  const std::vector<Case> cases = {{"ftp://mirror.test/geo/country.mmdb", true},
                                   {"https://cdn.test/geoip.dat", true},
                                   {"file:///tmp/geoip.dat", false},
                                   {"https://", false},
                                   {"geoip.dat", false},
                                   {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Drops the apply left pending by the previous accepted URL, so that the check below speaks
    // for this case alone.
    ui::debouncer().cancel(ui::FunctionTag::applyProfile);
    const PatchVortaConfig before = container_->read(patchVortaConfigProvider);
    auto r = action().updateGeoResourceUrl(GeoResource::GEOIP, c.url);
    const PatchVortaConfig after = container_->read(patchVortaConfigProvider);
    EXPECT_EQ(ui::debouncer().isPending(ui::FunctionTag::applyProfile), c.taken);
    if (c.taken) {
      ASSERT_TRUE(r);
      EXPECT_EQ(after.geoXUrl[GeoResource::GEOIP], c.url);
      // Built from the earlier settings with the one URL replaced, so comparing whole objects also
      // catches an unwanted change to any other setting.
      PatchVortaConfig expected = before;
      expected.geoXUrl = before.geoXUrl.copyWithResource(GeoResource::GEOIP, c.url);
      EXPECT_EQ(after, expected) << "nothing else changes";
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "URL must be a url");
      EXPECT_EQ(after, before);
    }
  }
}

}  // namespace
}  // namespace zelk::app
