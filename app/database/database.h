// The UI's local database (database.sqlite in the data directory): profiles, override
// scripts, rules and their profile links, custom proxy groups and icon records.
//
// Every statement runs on the database's own thread (SqlThread), in the order the main loop
// issued it; results come back to the main loop as futures. The file is opened, created or
// upgraded by the first statement. A watched query runs again after every committed write to a
// table it reads and hands each result to its listener on the main loop.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/common/async/async.h"
#include "app/database/sql_thread.h"
#include "app/database/table_ops.h"
#include "app/migration/migration.h"

namespace zelk::app {
class Preferences;
}

namespace zelk::app::db {

class ProfilesDao;
class ScriptsDao;
class RulesDao;
class ProxyGroupsDao;
class IconRecordsDao;
template <class T>
class Query;

// The preference that records that the legacy rule repair has run on this installation.
inline constexpr const char* kLegacyRuleSanitizedKey = "db_legacy_rule_sanitized_v4";

class Database : public MigrationDatabase {
 public:
  struct Options {
    std::function<std::string()> path;  // read by the first statement
    // Holds the repair's flag; without one the repair runs at every opening.
    Preferences* prefs = nullptr;
  };

  explicit Database(Options options);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fn on the database thread (inside one transaction when asked); a write names the
  // tables it changes so that their watchers hear of it once it has committed.
  template <class T>
  ui::Future<ui::Result<T>> run(std::function<T(SQLite::Database&)> fn, std::set<std::string> written = {},
                                bool inTransaction = false);
  // The batch's statements in order inside one transaction; all or nothing.
  ui::Future<ui::Result<void>> runBatch(Batch batch);

  // deliver gets the query's result now and after every committed write to a table in reads,
  // until the subscription ends. Results of runs that overlapped a write are not delivered
  // twice: a change during a run causes one more run after it.
  template <class T>
  [[nodiscard]] ui::Subscription watch(std::set<std::string> reads, std::function<T(SQLite::Database&)> query,
                                       std::function<void(ui::Result<T>)> deliver);

  // The table operations of every table.
  ui::Future<ui::Result<int64_t>> put(Companion record);
  ui::Future<ui::Result<int>> remove(const TableDef& table, Condition where);
  // The number of rows of the table.
  Query<int64_t> count(const TableDef& table);

  ProfilesDao& profilesDao();
  ScriptsDao& scriptsDao();
  RulesDao& rulesDao();
  ProxyGroupsDao& proxyGroupsDao();
  IconRecordsDao& iconRecordsDao();

  // Writes the data migrated from the older storage in one batch (see MigrationDatabase).
  ui::Task<ui::Result<void>> restore(std::vector<Profile> profiles, std::vector<Script> scripts,
                                     std::vector<Rule> rules, std::vector<ProfileRuleLink> links,
                                     std::vector<ProxyGroup> proxyGroups) override;

  // Closes the file after the statements already issued; later ones fail.
  void close();

 private:
  template <class T>
  void Execute(std::function<T(SQLite::Database&)> fn, std::set<std::string> written, bool inTransaction,
               std::move_only_function<void(ui::Result<T>)> done);
  void Submit(SqlThread::Job job);
  static void RunInTransaction(SQLite::Database& db, const std::function<void()>& body);
  // On the main loop, after a write committed.
  void Written(const std::set<std::string>& tables);

  struct Watcher {
    std::set<std::string> reads;
    bool running = false;
    bool again = false;
    std::function<void()> refresh;
  };

  Options options_;
  std::unique_ptr<SqlThread> thread_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::unique_ptr<ProfilesDao> profiles_;
  std::unique_ptr<ScriptsDao> scripts_;
  std::unique_ptr<RulesDao> rules_;
  std::unique_ptr<ProxyGroupsDao> proxy_groups_;
  std::unique_ptr<IconRecordsDao> icon_records_;
  // Results posted back after the database is gone find this expired.
  std::shared_ptr<Database*> self_ = std::make_shared<Database*>(this);
};

// A read that a caller runs once (get) or watches.
template <class T>
class Query {
 public:
  Query(Database& db, std::set<std::string> reads, std::function<T(SQLite::Database&)> run)
      : db_(&db), reads_(std::move(reads)), run_(std::move(run)) {}
  ui::Future<ui::Result<T>> get() const { return db_->run<T>(run_); }
  [[nodiscard]] ui::Subscription watch(std::function<void(ui::Result<T>)> deliver) const {
    return db_->watch<T>(reads_, run_, std::move(deliver));
  }

 private:
  Database* db_;
  std::set<std::string> reads_;
  std::function<T(SQLite::Database&)> run_;
};

// The database of the application, over <data directory>/database.sqlite and the
// process's preferences; created at the first call, opened by the first statement.
Database& database();

// ---- Template definitions ------------------------------------------------------------------

template <class T>
void Database::Execute(std::function<T(SQLite::Database&)> fn, std::set<std::string> written, bool inTransaction,
                       std::move_only_function<void(ui::Result<T>)> done) {
  std::weak_ptr<Database*> self = self_;
  Submit([fn = std::move(fn), written = std::move(written), inTransaction, done = std::move(done), self](
             SQLite::Database* db, const ui::Error* failure) mutable {
    std::optional<ui::Result<T>> result;
    if (failure) {
      result.emplace(ui::Fail(*failure));
    } else {
      try {
        if constexpr (std::is_void_v<T>) {
          if (inTransaction) {
            RunInTransaction(*db, [&] { fn(*db); });
          } else {
            fn(*db);
          }
          result.emplace();
        } else {
          std::optional<T> value;
          if (inTransaction) {
            RunInTransaction(*db, [&] { value.emplace(fn(*db)); });
          } else {
            value.emplace(fn(*db));
          }
          result.emplace(std::move(*value));
        }
      } catch (...) {
        result.emplace(ui::Fail(ErrorOfCurrentException()));
      }
    }
    ui::Post([result = std::move(*result), written = std::move(written), done = std::move(done), self]() mutable {
      const bool committed = result.has_value() && !written.empty();
      done(std::move(result));
      if (!committed) return;
      if (auto alive = self.lock()) (*alive)->Written(written);
    });
  });
}

template <class T>
ui::Future<ui::Result<T>> Database::run(std::function<T(SQLite::Database&)> fn, std::set<std::string> written,
                                        bool inTransaction) {
  ui::Completer<ui::Result<T>> c;
  auto f = c.future();
  Execute<T>(std::move(fn), std::move(written), inTransaction,
             [c = std::move(c)](ui::Result<T> r) mutable { c.Complete(std::move(r)); });
  return f;
}

template <class T>
ui::Subscription Database::watch(std::set<std::string> reads, std::function<T(SQLite::Database&)> query,
                                 std::function<void(ui::Result<T>)> deliver) {
  auto w = std::make_shared<Watcher>();
  w->reads = std::move(reads);
  std::weak_ptr<Watcher> weak = w;
  std::weak_ptr<Database*> self = self_;
  w->refresh = [this, self, weak, query = std::move(query), deliver = std::move(deliver)] {
    auto watcher = weak.lock();
    if (!watcher || self.expired()) return;
    if (watcher->running) {
      watcher->again = true;
      return;
    }
    watcher->running = true;
    Execute<T>(query, {}, false, [weak, deliver](ui::Result<T> r) {
      auto watcher = weak.lock();
      if (!watcher) return;  // the subscription ended meanwhile
      watcher->running = false;
      deliver(std::move(r));
      if (std::exchange(watcher->again, false) && watcher->refresh) watcher->refresh();
    });
  };
  watchers_.push_back(w);
  w->refresh();
  return ui::Subscription([self, w]() mutable {
    if (auto alive = self.lock()) std::erase((*alive)->watchers_, w);
    w->refresh = nullptr;
    w.reset();
  });
}

}  // namespace zelk::app::db
