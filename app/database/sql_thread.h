// The database's own thread: it opens the file on its first job and then runs every job in
// the order submitted, one at a time, so that the UI's main loop never waits for SQLite. An
// opening that fails is remembered, and every later job gets its error.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/common/error/error.h"

namespace SQLite {
class Database;
}

namespace zelk::app::db {

class SqlThread {
 public:
  // The connection, or why there is none.
  using Job = std::move_only_function<void(SQLite::Database* db, const ui::Error* failure)>;
  using Opener = std::move_only_function<ui::Result<std::unique_ptr<SQLite::Database>>()>;

  explicit SqlThread(Opener open);
  // Runs the jobs still queued, then closes the file.
  ~SqlThread();
  SqlThread(const SqlThread&) = delete;
  SqlThread& operator=(const SqlThread&) = delete;

  void Submit(Job job);
  // After the jobs submitted before it: closes the file; later jobs fail with the reason.
  void Close(ui::Error reason);

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  // Touched on the thread only.
  Opener open_;
  bool opened_ = false;
  std::unique_ptr<SQLite::Database> db_;
  std::optional<ui::Error> failure_;
  std::thread thread_;  // last: starts after everything it uses exists
};

// The error value of the exception in flight inside a job: SQLite's refusals as I/O errors,
// rows that do not decode as format errors.
ui::Error ErrorOfCurrentException();

}  // namespace zelk::app::db
