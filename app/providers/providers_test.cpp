// The database-backed holders over a real database file: they follow the stored rows, write
// back optimistically and roll back what failed.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/common/print/print.h"
#include "app/database/database_testing.h"
#include "app/database/profiles_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"
#include "app/providers/database_providers.h"
#include "app/state/global_state.h"

namespace zelk::app {
namespace {

using ui::testing::RunLoopUntil;

class RecordingPresenter : public Presenter {
 public:
  bool hasContext() const override { return true; }
  bool notify(const std::string& message) override {
    notices.push_back(message);
    return true;
  }
  ui::Future<std::optional<bool>> showDialog(Dialog, bool) override {
    return ui::MakeReadyFuture<std::optional<bool>>(std::nullopt);
  }
  std::vector<std::string> notices;
};

Profile MakeProfile(int64_t id, std::string label) {
  Profile p;
  p.id = id;
  p.label = std::move(label);
  return p;
}

ui::Task<ui::Result<void>> Await(ui::Future<ui::Result<void>> f) { co_return co_await std::move(f); }

std::vector<std::string> Labels(const std::vector<Profile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.label);
  return out;
}

class ProvidersTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    presenter_ = std::make_shared<RecordingPresenter>();
    GlobalState::instance().SetPresenter(presenter_);
    previous_sink_ = ui::commonPrint().SetSink([this](ui::PrintLevel level, const std::string& line) {
      if (level == ui::PrintLevel::warning) warnings_.push_back(line);
    });
    store_ = std::make_unique<ui::store::Container>(
        std::vector<ui::store::Override>{ui::store::OverrideWithValue(databaseProvider, &Db())});
  }
  void TearDown() override {
    store_.reset();
    ui::commonPrint().SetSink(previous_sink_);
    GlobalState::instance().SetPresenter(nullptr);
    DatabaseTest::TearDown();
  }
  // Waits until the holder's list satisfies pred.
  template <class P, class F>
  bool Until(const P& provider, F pred) {
    return RunLoopUntil([&] { return pred(store_->read(provider)); }, std::chrono::seconds(10));
  }
  std::vector<Profile> Stored() { return Ok(Db().profilesDao().all().get()); }
  // Holds the database thread, so that statements issued from now on queue behind it, and
  // runs the loop over the answers that came before (the rows they ask for queue as well).
  // The returned call lets the thread go on.
  std::function<void()> HoldTheDatabase() {
    auto go = std::make_shared<std::promise<void>>();
    auto holding = std::make_shared<std::atomic<bool>>(false);
    auto held = Db().run<bool>([holding, wait = go->get_future().share()](SQLite::Database&) {
      *holding = true;
      wait.wait();
      return true;
    });
    while (!*holding) std::this_thread::yield();
    bool answered = false;
    ui::Post([&] { answered = true; });
    EXPECT_TRUE(RunLoopUntil([&] { return answered; }));
    return [go, held] {
      go->set_value();
      EXPECT_TRUE(ui::testing::Wait(held));
    };
  }

  std::shared_ptr<RecordingPresenter> presenter_;
  std::vector<std::string> warnings_;
  ui::CommonPrint::Sink previous_sink_;
  std::unique_ptr<ui::store::Container> store_;
};

TEST_F(ProvidersTest, ProfilesFollowTheStoredRows) {
  EXPECT_TRUE(store_->read(profilesProvider).empty());
  Ok(Db().profilesDao().setAll({MakeProfile(1, "a"), MakeProfile(2, "b")}));
  ASSERT_TRUE(Until(profilesProvider, [](const auto& l) { return l.size() == 2; }));
  EXPECT_EQ(Labels(store_->read(profilesProvider)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ProvidersTest, PutShowsANewProfileFirstWithAUniqueLabelAndKeepsAnExistingOneInPlace) {
  Ok(Db().profilesDao().setAll({MakeProfile(1, "Home"), MakeProfile(2, "Work")}));
  ASSERT_TRUE(Until(profilesProvider, [](const auto& l) { return l.size() == 2; }));
  auto& profiles = store_->notifier(profilesProvider);
  profiles.put(MakeProfile(3, "Home"));
  // Shown at once, before the write has gone anywhere.
  EXPECT_EQ(Labels(store_->read(profilesProvider)), (std::vector<std::string>{"Home(1)", "Home", "Work"}));
  profiles.put(MakeProfile(2, "Office"));
  EXPECT_EQ(Labels(store_->read(profilesProvider)), (std::vector<std::string>{"Home(1)", "Home", "Office"}));
  ASSERT_TRUE(RunLoopUntil([&] { return Stored().size() == 3; }));
  auto stored = Stored();
  std::set<std::string> labels;
  for (const auto& p : stored) labels.insert(p.label);
  EXPECT_EQ(labels, (std::set<std::string>{"Home", "Home(1)", "Office"}));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ProvidersTest, AFailedWriteRollsBackAndIsReported) {
  Ok(Db().profilesDao().setAll({MakeProfile(1, "a")}));
  ASSERT_TRUE(Until(profilesProvider, [](const auto& l) { return l.size() == 1; }));
  Db().close();
  store_->notifier(profilesProvider).put(MakeProfile(2, "b"));
  EXPECT_EQ(store_->read(profilesProvider).size(), 2u);
  ASSERT_TRUE(Until(profilesProvider, [](const auto& l) { return l.size() == 1; }));
  ASSERT_TRUE(RunLoopUntil([&] { return !presenter_->notices.empty(); }));
  EXPECT_EQ(presenter_->notices, std::vector<std::string>{"Failed to save the change; it has been rolled back"});
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].rfind("Optimistic database write failed: the database is closed", 0), 0u) << warnings_[0];

  // A failed delete goes to the caller instead of a notice.
  auto deleted = ui::testing::Wait(store_->notifier(profilesProvider).del(1));
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->has_value());
  EXPECT_EQ(store_->read(profilesProvider).size(), 1u);
  EXPECT_EQ(presenter_->notices.size(), 1u);
}

// The database's own rows of an earlier write, read before a later write, arrive after that
// write was shown: the shown list keeps the later change, and the stored rows follow it.
TEST_F(ProvidersTest, RowsReadBeforeAPendingWriteDoNotTakeItBack) {
  Ok(Db().profilesDao().setAll({MakeProfile(1, "a")}));
  ASSERT_TRUE(Until(profilesProvider, [](const auto& l) { return l.size() == 1; }));
  auto& profiles = store_->notifier(profilesProvider);
  profiles.put(MakeProfile(1, "b"));
  // The rows the first write's answer asks for queue behind the held thread, ahead of the
  // second write.
  auto release = HoldTheDatabase();
  std::vector<std::string> shown;
  auto sub = store_->listen(profilesProvider, [&](const auto*, const auto& l) { shown.push_back(l.at(0).label); });
  profiles.put(MakeProfile(1, "c"));
  release();
  ASSERT_TRUE(RunLoopUntil([&] {
    auto stored = Stored();
    return stored.size() == 1 && stored[0].label == "c";
  }));
  EXPECT_EQ(shown, std::vector<std::string>{"c"});
  EXPECT_EQ(Labels(store_->read(profilesProvider)), std::vector<std::string>{"c"});
}

// Rows of another writer that arrive while an edit of ours is pending, and the edit then fails:
// the rows are shown, not the list from before either.
TEST_F(ProvidersTest, RowsHeldBackDuringAFailedWriteAreShownAfterIt) {
  Ok(Db().profilesDao().setAll({MakeProfile(1, "a")}));
  ASSERT_TRUE(Until(profilesProvider, [](const auto& l) { return l.size() == 1; }));
  auto other = Db().profilesDao().setAll({MakeProfile(1, "a"), MakeProfile(2, "other")});
  auto release = HoldTheDatabase();  // the rows the other writer's answer asks for wait behind it
  ASSERT_TRUE(ui::testing::Wait(other));
  Db().close();  // the rows asked for are read; our edit comes after the close and fails
  store_->notifier(profilesProvider).put(MakeProfile(1, "mine"));
  release();
  ASSERT_TRUE(RunLoopUntil([&] { return !presenter_->notices.empty(); }));
  EXPECT_EQ(Labels(store_->read(profilesProvider)), (std::vector<std::string>{"a", "other"}));
}

// The watched lists (scripts, rules) hold back stored rows read before a pending edit the
// same way the profile list does.
TEST_F(ProvidersTest, ScriptRowsReadBeforeAPendingEditDoNotTakeItBack) {
  auto& scripts = store_->notifier(scriptsProvider);
  ASSERT_TRUE(Until(scriptsProvider, [](const auto& v) { return v.hasData(); }));
  scripts.put(Script{1, "b", 0});
  auto release = HoldTheDatabase();  // the rows the first write's answer asks for queue here
  std::vector<std::string> shown;
  auto sub = store_->listen(scriptsProvider, [&](const auto*, const auto& v) {
    if (v.data && !v.data->empty()) shown.push_back(v.data->at(0).label);
  });
  scripts.put(Script{1, "c", 0});
  release();
  ASSERT_TRUE(RunLoopUntil([&] { return Ok(Db().scriptsDao().all().get()) == std::vector<Script>{{1, "c", 0}}; }));
  // The early rows were answered before the write; one more answer runs after their delivery.
  ASSERT_TRUE(ui::testing::Wait(Db().run<bool>([](SQLite::Database&) { return true; })));
  EXPECT_EQ(shown, std::vector<std::string>{"c"});
  EXPECT_EQ(scripts.list(), (std::vector<Script>{{1, "c", 0}}));
}

TEST_F(ProvidersTest, ScriptRowsHeldBackDuringAFailedEditAreShownAfterIt) {
  auto& scripts = store_->notifier(scriptsProvider);
  ASSERT_TRUE(Until(scriptsProvider, [](const auto& v) { return v.hasData(); }));
  auto other = Db().put(db::ToCompanion(Script{2, "other", 0}));
  auto release = HoldTheDatabase();  // the rows the other writer's answer asks for wait behind it
  ASSERT_TRUE(ui::testing::Wait(other));
  Db().close();  // the rows asked for are read; our edit comes after the close and fails
  scripts.put(Script{1, "mine", 0});
  release();
  ASSERT_TRUE(RunLoopUntil([&] { return !presenter_->notices.empty(); }));
  EXPECT_EQ(scripts.list(), (std::vector<Script>{{2, "other", 0}}));
}

TEST_F(ProvidersTest, ARollbackNeverErasesANewerChange) {
  auto& scripts = store_->notifier(scriptsProvider);
  ASSERT_TRUE(Until(scriptsProvider, [](const auto& v) { return v.hasData(); }));
  ui::Completer<ui::Result<void>> slow;
  auto first = scripts.optimisticAsync({Script{1, "first", 0}}, [f = slow.future()] { return Await(f); });
  auto second = scripts.optimisticAsync({Script{1, "first", 0}, Script{2, "second", 0}},
                                        [] { return Await(ui::MakeReadyFuture(ui::Result<void>{})); });
  ASSERT_TRUE(ui::testing::Wait(second));
  slow.Complete(ui::Fail(ui::Error::Io("disk full")));
  auto failed = ui::testing::Wait(first);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error().Message(), "disk full");
  EXPECT_EQ(scripts.list().size(), 2u);

  // Alone, a failure restores the list shown before it.
  auto alone = ui::testing::Wait(scripts.optimisticAsync(
      {}, [] { return Await(ui::MakeReadyFuture(ui::Result<void>(ui::Fail(ui::Error::Io("disk full"))))); }));
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->has_value());
  EXPECT_EQ(scripts.list().size(), 2u);
}

TEST_F(ProvidersTest, ScriptsPutDeleteAndLookUpByExactLabel) {
  auto& scripts = store_->notifier(scriptsProvider);
  ASSERT_TRUE(Until(scriptsProvider, [](const auto& v) { return v.hasData(); }));
  scripts.put(Script{1, "Ads", 1000});
  scripts.put(Script{2, "Work", 2000});
  scripts.put(Script{1, "Ads off", 3000});
  EXPECT_EQ(scripts.list(), (std::vector<Script>{{1, "Ads off", 3000}, {2, "Work", 2000}}));
  EXPECT_TRUE(scripts.isExists("Work"));
  EXPECT_FALSE(scripts.isExists("work"));
  EXPECT_FALSE(scripts.isExists("Ads"));
  scripts.del(99);
  scripts.del(2);
  EXPECT_EQ(scripts.list().size(), 1u);
  ASSERT_TRUE(RunLoopUntil([&] {
    auto stored = Ok(Db().scriptsDao().all().get());
    return stored == std::vector<Script>{{1, "Ads off", 3000}};
  }));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ProvidersTest, NewGlobalRulesGetAnIdAndSortFirstAndMovesGetKeysBetweenTheirNeighbours) {
  auto keep = store_->listen(globalRulesProvider, [](const auto*, const auto&) {});
  auto& rules = store_->notifier(globalRulesProvider);
  ASSERT_TRUE(Until(globalRulesProvider, [](const auto& v) { return v.hasData(); }));
  Rule keyed = Rule::parse("DOMAIN,b.com,DIRECT", 10);
  keyed.order = "a5";
  rules.put(keyed);
  rules.put(Rule::parse("DOMAIN,c.com,DIRECT", 11));
  Rule fresh = Rule::parse("DOMAIN,a.com,DIRECT", 12);
  fresh.id = -1;
  rules.put(fresh);
  auto shown = rules.list();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_NE(shown[0].id, -1);
  EXPECT_EQ(shown[0].content, "a.com");
  EXPECT_EQ(shown[2].order, "a5");
  EXPECT_LT(*shown[0].order, *shown[1].order);
  EXPECT_LT(*shown[1].order, "a5");
  // The stored rows come back in the same order.
  ASSERT_TRUE(RunLoopUntil([&] { return Ok(Db().rulesDao().query().get()).size() == 3; }));
  ASSERT_TRUE(Until(globalRulesProvider, [&](const auto& v) { return v.data && *v.data == shown; }));

  // The last rule to the front: a key before the old first one.
  rules.order(2, 0);
  ASSERT_TRUE(RunLoopUntil([&] {
    auto stored = Ok(Db().rulesDao().query().get());
    return stored.size() == 3 && stored[0].id == 10;
  }));
  auto stored = Ok(Db().rulesDao().query().get());
  EXPECT_LT(*stored[0].order, *shown[0].order);
  // The middle one between its new neighbours.
  ASSERT_TRUE(Until(globalRulesProvider, [&](const auto& v) { return v.data && v.data->front().id == 10; }));
  rules.order(2, 1);
  ASSERT_TRUE(RunLoopUntil([&] {
    auto now = Ok(Db().rulesDao().query().get());
    return now.size() == 3 && now[1].id == shown[1].id;
  }));
  auto moved = Ok(Db().rulesDao().query().get());
  EXPECT_LT(*moved[0].order, *moved[1].order);
  EXPECT_LT(*moved[1].order, *moved[2].order);

  rules.delAll({10});
  EXPECT_EQ(rules.list().size(), 2u);
  ASSERT_TRUE(RunLoopUntil([&] { return Ok(Db().rulesDao().query().get()).size() == 2; }));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ProvidersTest, AddedRulesAndTheScriptOfAnIdFollowTheDatabase) {
  auto sub = store_->listen(addedRulesStreamProvider(7), [](const auto*, const auto&) {});
  Ok(Db().rulesDao().put(Rule::parse("DOMAIN,g.com,DIRECT", 1)));
  ASSERT_TRUE(Until(addedRulesStreamProvider(7), [](const auto& v) { return v.data && v.data->size() == 1; }));

  EXPECT_EQ(store_->read(scriptProvider(std::nullopt)), AsyncValue<std::optional<Script>>::Data(std::nullopt));
  auto watched = store_->listen(scriptProvider(5), [](const auto*, const auto&) {});
  Ok(Db().put(db::ToCompanion(Script{5, "five", 0})));
  ASSERT_TRUE(Until(scriptProvider(5), [](const auto& v) { return v.data && *v.data; }));
  EXPECT_EQ(store_->read(scriptProvider(5)).data->value().label, "five");
  EXPECT_EQ(store_->read(scriptProvider(6)).data, std::optional<std::optional<Script>>(std::in_place, std::nullopt));
}

}  // namespace
}  // namespace zelk::app
