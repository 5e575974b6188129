/*
 * Puts all access to the SQLite file on one SqlThread, which the first Submit creates together
 * with the function that opens the file. Calls such as put, remove and runBatch go through run,
 * which queues a job, turns exceptions into failed results and posts the outcome to the main loop.
 * There a successful write calls Written, which reruns the watchers of the tables it named.
 * thread_, watchers_ and the DAO pointers have no lock, so they must be used from the main loop
 * alone.
 */
#include "app/database/database.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include "app/database/icon_records_dao.h"
#include "app/database/migrations.h"
#include "app/database/profiles_dao.h"
#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"
#include "app/prefs/preferences.h"

namespace zelk::app::db {

Database::Database(Options options) : options_(std::move(options)) {}

// The thread drains its queue first; what it posts back finds self_ expired.
Database::~Database() = default;

void Database::Submit(SqlThread::Job job) {
  if (!thread_) {
    // The preference store belongs to the main loop: read here, written back through it.
    const std::string path = options_.path();
    // An unset flag counts as not repaired, so a first start asks for the repair.
    const bool repaired = options_.prefs && options_.prefs->getBool(kLegacyRuleSanitizedKey).value_or(false);
    std::weak_ptr<Database*> self = self_;
    // The thread posts to the main loop: its context exists before the thread starts.
    ui::EnsureMainContext();
    thread_ = std::make_unique<SqlThread>([path, repaired, self]() -> ui::Result<std::unique_ptr<SQLite::Database>> {
      auto opened = OpenDatabase(path, /*repairLegacyRules=*/!repaired);
      if (!opened) return ui::Fail(opened.error());
      // Reached only when the opening succeeded: a failed one leaves the flag unset, and the next
      // start asks for the repair again.
      if (opened->repairedLegacyRules) {
        ui::Post([self] {
          auto alive = self.lock();
          if (alive && (*alive)->options_.prefs) (void)(*alive)->options_.prefs->setBool(kLegacyRuleSanitizedKey, true);
        });
      }
      return std::move(opened->db);
    });
  }
  thread_->Submit(std::move(job));
}

// When body throws, commit is skipped and the Transaction's destructor rolls back; the exception
// travels on to the caller.
void Database::RunInTransaction(SQLite::Database& db, const std::function<void()>& body) {
  SQLite::Transaction transaction(db);
  body();
  transaction.commit();
}

void Database::Written(const std::set<std::string>& tables) {
  // A copy, so the loop stays valid if a refresh leads to a change of watchers_. A subscription
  // that has ended has a null refresh and is skipped below.
  auto watchers = watchers_;
  for (const auto& w : watchers) {
    bool reads = false;
    for (const auto& t : tables) reads = reads || w->reads.contains(t);
    if (reads && w->refresh) w->refresh();
  }
}

ui::Future<ui::Result<void>> Database::runBatch(Batch batch) {
  // Read before the move: function arguments have no fixed order of evaluation, so inside the call
  // the batch might already be emptied.
  auto written = batch.written();
  return run<void>([batch = std::move(batch)](SQLite::Database& db) { batch.run(db); }, std::move(written),
                   /*inTransaction=*/true);
}

ui::Future<ui::Result<int64_t>> Database::put(Companion record) {
  std::set<std::string> written{std::string(record.table().name)};
  return run<int64_t>([record = std::move(record)](SQLite::Database& db) { return Put(db, record); },
                      std::move(written));
}

// The job holds the table definition by reference, so that definition must outlive it.
ui::Future<ui::Result<int>> Database::remove(const TableDef& table, Condition where) {
  return run<int>([&table, where = std::move(where)](SQLite::Database& db) { return Remove(db, table, where); },
                  {std::string(table.name)});
}

Query<int64_t> Database::count(const TableDef& table) {
  return {*this, {std::string(table.name)}, [&table](SQLite::Database& db) { return Count(db, table); }};
}

ProfilesDao& Database::profilesDao() {
  if (!profiles_) profiles_ = std::make_unique<ProfilesDao>(*this);
  return *profiles_;
}
ScriptsDao& Database::scriptsDao() {
  if (!scripts_) scripts_ = std::make_unique<ScriptsDao>(*this);
  return *scripts_;
}
RulesDao& Database::rulesDao() {
  if (!rules_) rules_ = std::make_unique<RulesDao>(*this);
  return *rules_;
}
ProxyGroupsDao& Database::proxyGroupsDao() {
  if (!proxy_groups_) proxy_groups_ = std::make_unique<ProxyGroupsDao>(*this);
  return *proxy_groups_;
}
IconRecordsDao& Database::iconRecordsDao() {
  if (!icon_records_) icon_records_ = std::make_unique<IconRecordsDao>(*this);
  return *icon_records_;
}

// The statements are gathered in one Batch first. An error while building it returns before
// runBatch, so this call has written nothing by then.
ui::Task<ui::Result<void>> Database::restore(std::vector<Profile> profiles, std::vector<Script> scripts,
                                             std::vector<Rule> rules, std::vector<ProfileRuleLink> links,
                                             std::vector<ProxyGroup> proxyGroups) {
  // Proxy groups alone are not a migration worth writing.
  if (profiles.empty() && scripts.empty() && rules.empty() && links.empty()) co_return ui::Result<void>{};
  Batch batch;
  std::vector<Companion> records;
  for (const auto& p : profiles) records.push_back(ToCompanion(p));
  ProfilesDao::putAllWithBatch(batch, std::move(records));
  ScriptsDao::setAllWithBatch(batch, scripts);
  auto restored = RulesDao::restoreWithBatch(batch, rules, links);
  if (!restored) co_return ui::Fail(restored.error());
  auto grouped = ProxyGroupsDao::setAllWithBatch(std::nullopt, batch, proxyGroups);
  if (!grouped) co_return ui::Fail(grouped.error());
  co_return co_await runBatch(std::move(batch));
}

void Database::close() {
  // Without a thread there is nothing to close, so an empty job creates one. thread_ stays set
  // afterwards: a later Submit reaches the closed thread instead of opening the file again.
  if (!thread_) Submit([](SQLite::Database*, const ui::Error*) {});
  thread_->Close(ui::Error::State("the database is closed"));
}

Database& database() {
  static Database instance(Database::Options{
      [] { return Preferences::DataDir() + "/database.sqlite"; },
      &preferences(),
  });
  return instance;
}

}  // namespace zelk::app::db
