// Test support: a database over a file of its own in a fresh directory, preferences beside
// it, and synchronous waits for its futures.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/database/database.h"
#include "app/prefs/preferences.h"

namespace zelk::app::db::testing {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = ::testing::TempDir() + "/uidb_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/database.sqlite";
    prefs_ = std::make_unique<Preferences>(dir_ + "/shared_preferences.json");
  }
  void TearDown() override {
    db_.reset();
    // Preference writes go out one after another: once this one is written, none is pending.
    ui::testing::Wait(prefs_->setBool("test_done", true));
    prefs_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The database as the application opens it (a new one after Restart).
  Database& Db() {
    if (!db_) db_ = std::make_unique<Database>(Database::Options{[p = path_] { return p; }, prefs_.get()});
    return *db_;
  }
  // Ends the database (its thread finishes what was issued) so that the next Db() opens the
  // file again, as the next start of the application does.
  void Restart() { db_.reset(); }

  // A direct connection to the file, for building fixtures and looking at what is stored.
  SQLite::Database Raw() const { return SQLite::Database(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }

  template <class T>
  static T Ok(ui::Future<ui::Result<T>> f) {
    return Unwrap(ui::testing::Wait(std::move(f)));
  }
  template <class T>
  static ui::Error Failed(ui::Future<ui::Result<T>> f) {
    auto r = ui::testing::Wait(std::move(f));
    if (!r) throw std::runtime_error("the database did not answer in time");
    if (r->has_value()) throw std::runtime_error("the database call succeeded");
    return r->error();
  }
  template <class T>
  static T OkTask(ui::Task<ui::Result<T>> task) {
    return Unwrap(ui::testing::RunSync(std::move(task)));
  }
  // The value of a finished call; throws when it failed or did not finish in time.
  template <class T>
  static T Unwrap(std::optional<ui::Result<T>> r) {
    if (!r) throw std::runtime_error("the database did not answer in time");
    if (!r->has_value()) throw std::runtime_error("database failure: " + r->error().Message());
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return std::move(**r);
    }
  }

  static int64_t ScalarInt(SQLite::Database& raw, const std::string& sql) {
    SQLite::Statement q(raw, sql);
    if (!q.executeStep() || q.getColumn(0).isNull()) throw std::runtime_error("no value: " + sql);
    return q.getColumn(0).getInt64();
  }

  std::string dir_, path_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<Database> db_;
};

}  // namespace zelk::app::db::testing
