// The proxies action over a scripted core and a real profile database: the GLOBAL rules, the
// selection with its rollback, the bounded group refresh and the delay-test batches.
#include "app/actions/proxies/proxies_action.h"

#include <gtest/gtest.h>

#include "app/actions/proxies/fake_core_testing.h"
#include "app/actions/proxies/notice_presenter_testing.h"
#include "app/database/database_testing.h"
#include "app/database/profiles_dao.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/group_views.h"
#include "app/state/global_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeCore;
using ui::store::OverrideWithValue;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

// The stored profile and the currentProfileIdProvider override both use this id. If they differed,
// Start would wait its full 10 s for a current profile and fail.
constexpr int64_t kProfileId = 7;
// Serves as the effective test URL and as the URL in scripted delay answers, so measured delays
// are looked up under this same key. The .invalid domain is reserved and never resolves.
const std::string kUrl = "http://test.invalid/204";

Proxy P(std::string name) { return Proxy{std::move(name), "Http", std::nullopt}; }

// Builds a group whose `now` is left unset. A test that needs a current member sets it afterwards,
// as the delay-target test does for "Auto".
Group G(std::string name, GroupType type, std::vector<std::string> members,
        std::optional<std::string> testUrl = std::nullopt) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  for (auto& m : members) g.all.push_back(P(std::move(m)));
  g.testUrl = std::move(testUrl);
  return g;
}

// Fixture that builds the core in SetUp but no store: each test calls Start once it knows which
// selections the profile should hold. The store keeps raw pointers to the database and the
// controller, so it has to be reset before either of them is replaced or torn down.
class ProxiesActionTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    presenter_ = std::make_shared<testing::NoticePresenter>();
    globalState().SetPresenter(presenter_);
    // Both links read fixture members at call time, so a test can change effective_url_ midway and
    // the action sees the new value on its next call. They capture `this`, which is why TearDown
    // installs empty links again.
    ProxiesAction::SetLinks({[this](ui::store::Container&) { return effective_url_; },
                             [this](ui::store::Container&) { ++core_url_syncs_; }});
    NewCore();
  }
  // A fresh scripted core that accepts selections and connection resets.
  void NewCore() {
    // Replaces the controller that a running store points to, so a test calling this again must
    // reset store_ first and call Start afterwards.
    core_ = std::make_shared<FakeCore>();
    // An empty text is the core's success answer to changeProxy. A non-empty one is an error
    // message and makes the selection fail.
    core_->Answer(CoreMethod::changeProxy, FakeCore::Text(""));
    core_->Answer(CoreMethod::closeConnections, std::optional<Json>(Json(nullptr)));
    core_->Answer(CoreMethod::resetConnections, std::optional<Json>(Json(nullptr)));
    controller_ = testing::FakeController(core_);
  }
  void TearDown() override {
    // The store goes first because it refers to the controller and the database, and its action
    // may still use the links.
    store_.reset();
    ProxiesAction::SetLinks({});
    globalState().SetPresenter(nullptr);
    DatabaseTest::TearDown();
  }

  // The store with one stored profile (selections given) as the current one.
  void Start(SelectedMap selected = {}, std::optional<std::string> currentGroup = std::nullopt) {
    // Writes the profile before the container exists, so that the providers find it on their first
    // load. A failed ASSERT in here leaves only this helper, not the calling test.
    Profile p;
    p.id = kProfileId;
    p.label = "p";
    p.selectedMap = std::move(selected);
    p.currentGroupName = std::move(currentGroup);
    Ok(Db().profilesDao().setAll({p}));
    store_ = std::make_unique<ui::store::Container>(std::vector<ui::store::Override>{
        OverrideWithValue(databaseProvider, &Db()), OverrideWithValue(coreHandlerProvider, controller_.get()),
        OverrideWithValue(currentProfileIdProvider, std::optional<int64_t>(kProfileId))});
    // The subscription keeps the current profile provider listened to for the whole test. The
    // profile arrives through the run loop, so the wait below is what lets Selected dereference it
    // without a check.
    keep_ = store_->listen(currentProfileProvider, [](auto, auto&) {});
    ASSERT_TRUE(RunLoopUntil([&] { return store_->read(currentProfileProvider).has_value(); }, 10s));
  }
  ProxiesAction& action() { return store_->notifier(proxiesActionProvider); }
  // Puts the list straight into the holder, so group rules can be tested without any getProxies
  // call to the core.
  void SetGroups(std::vector<Group> groups) { store_->notifier(groupsProvider).setValue(std::move(groups)); }
  SelectedMap Selected() { return store_->read(currentProfileProvider)->selectedMap; }
  // Keeps two states apart: nullopt means the profile has no entry for the group, while an empty
  // string means an entry exists with no proxy chosen. Several tests below expect the second.
  std::optional<std::string> SelectedOf(const std::string& group) {
    auto m = Selected();
    auto it = m.find(group);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Whether the database comes to hold the selection.
  bool StoredAs(const std::string& group, const std::string& proxy) {
    // The profile in the store changes at once, but the row is written later, so this polls the
    // database for up to 5 s instead of reading it once.
    return RunLoopUntil(
        [&] {
          auto all = Ok(Db().profilesDao().all().get());
          return all.size() == 1 && all[0].selectedMap.contains(group) && all[0].selectedMap.at(group) == proxy;
        },
        5s);
  }
  // Lists the calls in the order the core received them, as "group=proxy". A call with an empty
  // proxy name therefore reads "Auto=".
  std::vector<std::string> ChangeProxyCalls() {
    std::vector<std::string> out;
    for (const auto& c : core_->CallsOf(CoreMethod::changeProxy))
      out.push_back(c.arguments["group-name"].get<std::string>() + "=" + c.arguments["proxy-name"].get<std::string>());
    return out;
  }

  std::string effective_url_ = kUrl;
  // Counts calls of the syncCoreTestUrl link, the only trace that the action passed a new test URL
  // on.
  int core_url_syncs_ = 0;
  std::shared_ptr<testing::NoticePresenter> presenter_;
  std::shared_ptr<FakeCore> core_;
  std::unique_ptr<CoreController> controller_;
  std::unique_ptr<ui::store::Container> store_;
  ui::store::Subscription keep_;
};

TEST_F(ProxiesActionTest, SpecialProxiesInGlobalGiveWayToARealMember) {
  Start();
  struct Case {
    std::vector<std::string> globalMembers;
    // `recorded` is the name expected both as the return value and in the profile. With members
    // DIRECT, REJECT, A, B a pick of DIRECT records A, the first member that is not special. With
    // only DIRECT and REJECT there is no such member, so the pick itself stays.
    std::string group, pick, recorded;
  } cases[] = {
      {{"DIRECT", "REJECT", "A", "B"}, "GLOBAL", "DIRECT", "A"},
      {{"REJECT", "B"}, "GLOBAL", "REJECT", "B"},
      {{"DIRECT", "REJECT"}, "GLOBAL", "DIRECT", "DIRECT"},
      {{"DIRECT", "A"}, "GLOBAL", "A", "A"},
      {{"DIRECT", "A"}, "Pick", "DIRECT", "DIRECT"},  // only the global group is special
  };
  for (const auto& c : cases) {
    // "Pick" also contains A, so the last case shows that DIRECT is kept there because the group
    // is not GLOBAL, not for lack of another member.
    SetGroups({G("GLOBAL", GroupType::Selector, c.globalMembers), G("Pick", GroupType::Selector, {"DIRECT", "A"})});
    EXPECT_EQ(action().updateCurrentSelectedMap(c.group, c.pick), c.recorded) << c.group << " " << c.pick;
    EXPECT_EQ(SelectedOf(c.group), c.recorded);
  }
  // Only the last case touches "Pick", so the stored value can come from that case alone.
  EXPECT_TRUE(StoredAs("Pick", "DIRECT"));
  // Without the global group in the list the name stays.
  SetGroups({});
  EXPECT_EQ(action().updateCurrentSelectedMap("GLOBAL", "REJECT"), "REJECT");
}

TEST_F(ProxiesActionTest, GlobalSelectionFollowsTheCurrentGroupAndNeverStaysEmpty) {
  struct Case {
    const char* what;
    SelectedMap selected;
    std::optional<std::string> currentGroup;
    std::vector<Group> groups;
    // nullopt means that no usable selection was found. The loop then checks only the return value
    // and not the profile's entry.
    std::optional<std::string> result;
  } cases[] = {
      {"the current group is a member",
       {{"Pick", "A"}},
       "Pick",
       {G("GLOBAL", GroupType::Selector, {"DIRECT", "Pick", "A"}), G("Pick", GroupType::Selector, {"A"})},
       "Pick"},
      {"the current group's selection is a member",
       {{"Pick", "B"}, {"GLOBAL", "A"}},
       "Pick",
       {G("GLOBAL", GroupType::Selector, {"DIRECT", "A", "B"}), G("Pick", GroupType::Selector, {"A", "B"})},
       "B"},
      {"a special selection is not followed",
       {{"Pick", "DIRECT"}, {"GLOBAL", "A"}},
       "Pick",
       {G("GLOBAL", GroupType::Selector, {"DIRECT", "A"}), G("Pick", GroupType::Selector, {"DIRECT"})},
       "A"},
      {"nothing stored: the first real member",
       {},
       std::nullopt,
       {G("GLOBAL", GroupType::Selector, {"DIRECT", "REJECT", "C", "A"})},
       "C"},
      {"nothing stored and only special members",
       {},
       std::nullopt,
       {G("GLOBAL", GroupType::Selector, {"DIRECT", "REJECT"})},
       std::nullopt},
      {"no global group", {}, "Pick", {G("Pick", GroupType::Selector, {"A"})}, std::nullopt},
  };
  // Each case gets its own store and a rewritten profile, so a GLOBAL selection recorded by one
  // case cannot satisfy the next. In the second case GLOBAL lacks "Pick" itself but has its
  // selection B, so GLOBAL moves from A to B. In the third, Pick's DIRECT is special and GLOBAL
  // keeps A.
  for (auto& c : cases) {
    store_.reset();
    Start(c.selected, c.currentGroup);
    SetGroups(c.groups);
    EXPECT_EQ(action().fixGlobalGroupProxySelection(), c.result) << c.what;
    if (c.result) EXPECT_EQ(SelectedOf("GLOBAL"), c.result) << c.what;
  }
}

TEST_F(ProxiesActionTest, ASelectionReachesTheCoreAndResetsConnectionsAsSet) {
  // The closeConnections setting decides which call follows a successful selection: true sends
  // closeConnections, false sends resetConnections, and the other one must not be sent.
  for (bool closeAll : {true, false}) {
    // The old store must be gone before NewCore destroys the controller it points to.
    store_.reset();
    NewCore();
    Start({{"Pick", "A"}});
    SetGroups({G("Pick", GroupType::Selector, {"A", "B"})});
    auto kept = store_->listen(appSettingProvider, [](auto, auto&) {});
    auto settings = store_->read(appSettingProvider);
    settings.closeConnections = closeAll;
    store_->notifier(appSettingProvider).setValue(settings);
    const auto closes = core_->CallsOf(CoreMethod::closeConnections).size();
    const auto resets = core_->CallsOf(CoreMethod::resetConnections).size();
    const int64_t checks = store_->read(checkIpNumProvider);

    // Holding the answer opens a gap in which the profile can be checked. The selection has to be
    // B while the core call is still unanswered.
    core_->Hold(CoreMethod::changeProxy);
    auto done = ui::Start(action().changeProxy("Pick", "B"));
    EXPECT_EQ(SelectedOf("Pick"), "B");  // shown before the core answers
    ASSERT_TRUE(core_->Release(CoreMethod::changeProxy, FakeCore::Text("")));
    ASSERT_TRUE(ui::testing::Wait(done, 5s));
    EXPECT_EQ(core_->CallsOf(CoreMethod::closeConnections).size(), closes + (closeAll ? 1 : 0));
    EXPECT_EQ(core_->CallsOf(CoreMethod::resetConnections).size(), resets + (closeAll ? 0 : 1));
    // A successful switch asks for exactly one new IP check. The failure test expects this counter
    // to stand still.
    EXPECT_EQ(store_->read(checkIpNumProvider), checks + 1);
    EXPECT_TRUE(StoredAs("Pick", "B"));
  }
  EXPECT_TRUE(presenter_->notices.empty());
}

TEST_F(ProxiesActionTest, AFailedSelectionRestoresThePreviousOneAndTellsTheUser) {
  // Four ways to fail: the core cannot be reached, it refuses with an error, it answers normally
  // but with a non-empty message, or its reply carries no value. All must lead to the same
  // rollback and notice.
  const FakeCore::Reply failures[] = {FakeCore::Unavailable(), FakeCore::Refused("no such proxy"),
                                      FakeCore::Text("proxy not found"), std::optional<Json>{}};
  for (const auto& failure : failures) {
    // Only the store is renewed here. The scripted core and its call log live on through all
    // passes, so the call count below is compared with its value from before the selection.
    store_.reset();
    presenter_->notices.clear();
    Start({{"Pick", "A"}});
    core_->Answer(CoreMethod::changeProxy, failure);
    const int64_t checks = store_->read(checkIpNumProvider);
    // Counts closeConnections calls. An unchanged count afterwards shows that a failed switch
    // leaves existing connections alone.
    const auto resets = core_->CallsOf(CoreMethod::closeConnections).size();
    ASSERT_TRUE(RunSync(action().changeProxy("Pick", "B"), 5s));
    EXPECT_EQ(SelectedOf("Pick"), "A");
    EXPECT_TRUE(StoredAs("Pick", "A"));
    EXPECT_EQ(presenter_->notices, std::vector<std::string>{"Failed to switch proxy. Selection has been restored."});
    EXPECT_EQ(store_->read(checkIpNumProvider), checks);
    EXPECT_EQ(core_->CallsOf(CoreMethod::closeConnections).size(), resets);
  }
  // A given rollback name wins over the stored selection.
  ASSERT_TRUE(RunSync(action().changeProxy("Pick", "B", true, "C"), 5s));
  // The core still gives the last failure and the profile held A, so C can only come from the
  // rollback name passed in.
  EXPECT_EQ(SelectedOf("Pick"), "C");
}

TEST_F(ProxiesActionTest, ABurstOfSelectionsSendsOnlyTheLastAndRollsBackToTheOneBeforeIt) {
  Start({{"Pick", "P"}});
  // Every core call fails here, since only a rollback reveals which previous name the burst
  // remembered.
  core_->Answer(CoreMethod::changeProxy, FakeCore::Unavailable());
  // The three "Pick" calls pass P, A and B as previous names. Only the first of them, P, was a
  // selection the core knew about, so the failed C must return to P and not to B.
  action().changeProxyDebounce("Pick", "A", "P");
  action().changeProxyDebounce("Pick", "B", "A");
  action().changeProxyDebounce("Other", "X", "");
  // Taken before the last call, so the measured time cannot come out shorter than the real delay.
  // The check for 590 ms leaves a small margin below the 600 ms debounce.
  const auto last = ui::Clock::now();
  action().changeProxyDebounce("Pick", "C", "B");
  EXPECT_EQ(SelectedOf("Pick"), "C");
  // 400 ms is well inside the debounce time, so no selection may have reached the core yet.
  RunLoopFor(400ms);
  EXPECT_EQ(ChangeProxyCalls(), std::vector<std::string>{});
  ASSERT_TRUE(RunLoopUntil([&] { return ChangeProxyCalls().size() == 2; }, 5s));
  EXPECT_GE(ui::Clock::now() - last, 590ms);
  std::vector<std::string> calls = ChangeProxyCalls();
  // Each group is debounced separately and the order in which the two calls arrive is not part of
  // the contract, hence the sort.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"Other=X", "Pick=C"}));
  ASSERT_TRUE(RunLoopUntil([&] { return SelectedOf("Pick") == "P"; }, 5s));
  // The previous name given for "Other" was empty, so the rollback records an empty entry instead
  // of removing it.
  EXPECT_EQ(SelectedOf("Other"), "");
  EXPECT_EQ(presenter_->notices.size(), 2u);  // one per group
  // The group refresh follows 120 ms later.
  EXPECT_TRUE(RunLoopUntil([&] { return !core_->CallsOf(CoreMethod::getProxies).empty(); }, 5s));
}

TEST_F(ProxiesActionTest, OnlyComputedGroupsLoseAFixedMember) {
  Start({{"Sel", "A"}, {"Auto", "A"}, {"Balance", "A"}});
  SetGroups({G("Sel", GroupType::Selector, {"A"}), G("Auto", GroupType::URLTest, {"A", "B"}),
             G("Balance", GroupType::LoadBalance, {"A"})});
  ASSERT_TRUE(RunSync(action().clearComputedGroupFixedSelection("Sel"), 5s));
  ASSERT_TRUE(RunSync(action().clearComputedGroupFixedSelection("Balance"), 5s));
  ASSERT_TRUE(RunSync(action().clearComputedGroupFixedSelection("Missing"), 5s));
  // A selector, a load-balance group and an unknown name are all left alone, even though the first
  // two have a stored selection.
  EXPECT_TRUE(ChangeProxyCalls().empty());

  ASSERT_TRUE(RunSync(action().clearComputedGroupFixedSelection("Auto"), 5s));
  // The empty proxy name is how the core is told to drop the fixed member. The profile's entry is
  // emptied along with it.
  EXPECT_EQ(ChangeProxyCalls(), std::vector<std::string>{"Auto="});
  EXPECT_EQ(SelectedOf("Auto"), "");
  // Unlike an ordinary selection, clearing a fixed member must not touch open connections under
  // either setting.
  EXPECT_TRUE(core_->CallsOf(CoreMethod::closeConnections).empty());
  EXPECT_TRUE(core_->CallsOf(CoreMethod::resetConnections).empty());

  // Restores a fixed member directly in the profile, without a core call, so that the failing
  // clear below has a B to roll back to.
  store_->notifier(profilesProvider).put([&] {
    auto p = *store_->read(currentProfileProvider);
    p.selectedMap["Auto"] = "B";
    return p;
  }());
  core_->Answer(CoreMethod::changeProxy, FakeCore::Unavailable());
  ASSERT_TRUE(RunSync(action().clearComputedGroupFixedSelection("Auto"), 5s));
  EXPECT_EQ(SelectedOf("Auto"), "B");
}

TEST_F(ProxiesActionTest, GroupRefreshRetriesWhileTheCoreHasNoGroups) {
  Start();
  // A valid answer that lists no groups, as opposed to a failed call. Both are retried.
  const Json empty = {{"proxies", Json::object()}, {"all", Json::array()}};
  const Json one = {{"proxies",
                     {{"Pick", {{"name", "Pick"}, {"type", "Selector"}, {"all", {"A"}}, {"now", "A"}}},
                      {"A", {{"name", "A"}, {"type", "Http"}}}}},
                    {"all", {"Pick"}}};
  // Three empty answers mean three calls with two waits between them, together at least 400 ms. A
  // single attempt or an immediate hit does not wait. The order of the cases matters: with zero
  // attempts the core is not asked, and the one group expected is left over from the case before.
  struct Case {
    int maxAttempts;
    Json answer;
    size_t calls;
    ui::Duration atLeast;
    size_t groups;
  } cases[] = {{3, empty, 3, 400ms, 0}, {1, empty, 1, 0ms, 0}, {3, one, 1, 0ms, 1}, {0, one, 0, 0ms, 1}};
  for (const auto& c : cases) {
    core_->Answer(CoreMethod::getProxies, std::optional<Json>(c.answer));
    const auto before = core_->CallsOf(CoreMethod::getProxies).size();
    const auto start = ui::Clock::now();
    ASSERT_TRUE(RunSync(action().updateGroups(c.maxAttempts), 5s));
    const auto took = ui::Clock::now() - start;
    EXPECT_EQ(core_->CallsOf(CoreMethod::getProxies).size() - before, c.calls) << c.maxAttempts;
    EXPECT_GE(took, c.atLeast);
    if (c.calls == 1) EXPECT_LT(took, 150ms);  // one attempt never waits
    EXPECT_EQ(store_->read(groupsProvider).size(), c.groups) << c.maxAttempts;
  }
  // A failing core counts as no groups and is retried; the empty list is shown at the end.
  core_->Answer(CoreMethod::getProxies, FakeCore::Unavailable());
  ASSERT_TRUE(RunSync(action().updateGroups(), 5s));
  EXPECT_TRUE(store_->read(groupsProvider).empty());
}

TEST_F(ProxiesActionTest, DelayTargetsFollowGroupsAndRunOnce) {
  Start({{"Pick", "A"}});
  Group automatic = G("Auto", GroupType::URLTest, {"B"}, "http://own.invalid/");
  // The group has no stored selection in the profile, so the member it currently uses has to come
  // from `now`.
  automatic.now = "B";
  SetGroups({G("Pick", GroupType::Selector, {"A", "B"}), automatic});
  core_->Answer(CoreMethod::asyncTestDelay, FakeCore::DelayOf("A", kUrl, 100));
  // "Pick" resolves to its selection A, and A is also given directly. Both yield the same proxy
  // and URL, so a single core call covers them.
  auto result = RunSync(action().delayTest({P("Pick"), P("A")}), 5s);
  ASSERT_TRUE(result && *result);
  auto calls = core_->CallsOf(CoreMethod::asyncTestDelay);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments["proxy-name"], "A");
  EXPECT_EQ(calls[0].arguments["test-url"], kUrl);
  EXPECT_EQ(store_->read(delayDataSourceProvider).at(kUrl).at("A"), 30);  // shown as 0.3 of it
  EXPECT_EQ(store_->read(sortNumProvider), 1);

  // A group's own test URL goes with the member it selects.
  ASSERT_TRUE(RunSync(action().proxyDelayTest(P("Auto"), ""), 5s));
  // The empty URL passed in leaves the choice open, and the URL set on "Auto" wins over the
  // effective one. The scripted answer still names A, so only the request is checked here.
  calls = core_->CallsOf(CoreMethod::asyncTestDelay);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].arguments["test-url"], "http://own.invalid/");
  EXPECT_EQ(store_->read(sortNumProvider), 1);  // a single test does not sort again

  // Nothing to test: true without a core call.
  result = RunSync(action().delayTest({}), 5s);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(core_->CallsOf(CoreMethod::asyncTestDelay).size(), 2u);
  EXPECT_TRUE(store_->read(pendingDelayTestsProvider).empty());
}

TEST_F(ProxiesActionTest, AtMostSixteenTestsWaitForTheCoreAndALostCoreStopsTheBatch) {
  Start();
  std::vector<Proxy> proxies;
  // The names follow the queue order, so the seventeenth test to start can be recognised as p16.
  for (int i = 0; i < 20; ++i) proxies.push_back(P("p" + std::to_string(i)));
  core_->Hold(CoreMethod::asyncTestDelay);
  auto batch = ui::Start(action().delayTest(proxies));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->HeldCount(CoreMethod::asyncTestDelay) == 16; }, 5s));
  // Sixteen held calls alone would not prove the limit. The extra loop time gives a seventeenth
  // the chance to show up.
  RunLoopFor(50ms);
  EXPECT_EQ(core_->CallsOf(CoreMethod::asyncTestDelay).size(), 16u);
  // Marks are set for the whole batch when it starts, including the four tests that still queue
  // for a slot.
  EXPECT_EQ(store_->read(pendingDelayTestsProvider).size(), 20u);

  // One result frees one slot for the next in line.
  ASSERT_TRUE(core_->Release(CoreMethod::asyncTestDelay, FakeCore::DelayOf("p0", kUrl, 10)));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->CallsOf(CoreMethod::asyncTestDelay).size() == 17; }, 5s));
  EXPECT_EQ(core_->CallsOf(CoreMethod::asyncTestDelay).back().arguments["proxy-name"], "p16");
  EXPECT_EQ(store_->read(pendingDelayTestsProvider).size(), 19u);

  // The core goes away: the three still queued never reach it.
  ASSERT_TRUE(core_->Release(CoreMethod::asyncTestDelay, FakeCore::Unavailable()));
  while (core_->Release(CoreMethod::asyncTestDelay, FakeCore::DelayOf("late", kUrl, 10))) RunLoopFor(1ms);
  auto done = ui::testing::Wait(batch, 5s);
  ASSERT_TRUE(done);
  // One test finding the core unavailable ends the whole batch, so it reports false although p0
  // was measured.
  EXPECT_FALSE(*done);
  // The 16 first calls plus p16 make 17, so p17, p18 and p19 were dropped from the queue unsent.
  EXPECT_EQ(core_->CallsOf(CoreMethod::asyncTestDelay).size(), 17u);
  EXPECT_TRUE(store_->read(pendingDelayTestsProvider).empty());
  // Answers that arrive after the batch has stopped are not stored. The entry for kUrl itself
  // exists because p0 was stored earlier, and `at` relies on that.
  EXPECT_FALSE(store_->read(delayDataSourceProvider).at(kUrl).contains("late"));
}

TEST_F(ProxiesActionTest, CancellingDropsResultsAndMarksAtOnce) {
  Start();
  core_->Hold(CoreMethod::asyncTestDelay);
  auto batch = ui::Start(action().delayTest({P("a"), P("b")}));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->HeldCount(CoreMethod::asyncTestDelay) == 2; }, 5s));
  EXPECT_EQ(store_->read(pendingDelayTestsProvider).size(), 2u);
  // The link leaving the connected state cancels, as cancelDelayTests does.
  store_->notifier(coreStatusProvider).setValue(CoreStatus::connected);
  // Entering the connected state must not cancel anything; only leaving it does.
  EXPECT_EQ(store_->read(pendingDelayTestsProvider).size(), 2u);
  store_->notifier(coreStatusProvider).setValue(CoreStatus::disconnected);
  EXPECT_TRUE(store_->read(pendingDelayTestsProvider).empty());
  // The marks are already gone, but the two core calls are still open. They are answered here so
  // that the batch can finish, and their results must be discarded.
  core_->Release(CoreMethod::asyncTestDelay, FakeCore::DelayOf("a", kUrl, 10));
  core_->Release(CoreMethod::asyncTestDelay, FakeCore::DelayOf("b", kUrl, 10));
  auto done = ui::testing::Wait(batch, 5s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_TRUE(store_->read(delayDataSourceProvider).empty());
}

TEST_F(ProxiesActionTest, AnotherTestUrlEmptiesTheDelayCache) {
  Start();
  store_->notifier(initProvider).setValue(true);
  auto& delays = store_->notifier(delayDataSourceProvider);
  // Written straight into the holder under the effective URL, so the first prune finds nothing
  // stale and neither empties the cache nor syncs the URL.
  delays.setDelay({"a", kUrl, 100});
  action().pruneStaleDelayCache();
  EXPECT_FALSE(store_->read(delayDataSourceProvider).empty());
  EXPECT_EQ(core_url_syncs_, 0);

  effective_url_ = "http://other.invalid/";
  // Started before the prune, so the check for 290 ms further down is a true lower bound: the
  // group refresh is delayed and not sent at once.
  const auto changed = ui::Clock::now();
  action().pruneStaleDelayCache();
  EXPECT_TRUE(store_->read(delayDataSourceProvider).empty());
  EXPECT_EQ(core_url_syncs_, 1);
  ASSERT_TRUE(RunLoopUntil([&] { return !core_->CallsOf(CoreMethod::getProxies).empty(); }, 5s));
  EXPECT_GE(ui::Clock::now() - changed, 290ms);

  // Entries for two URLs, one of them the effective one, are stale too.
  delays.setDelay({"a", "http://other.invalid/", 100});
  delays.setDelay({"a", kUrl, 100});
  action().pruneStaleDelayCache();
  // The cache is emptied as a whole, so the entry for the effective URL goes together with the
  // stale one.
  EXPECT_TRUE(store_->read(delayDataSourceProvider).empty());
}

}  // namespace
}  // namespace zelk::app
