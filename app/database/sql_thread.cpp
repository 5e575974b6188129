/*
 * Runs database jobs one by one on a single thread. Submit and the destructor touch the queue and
 * the stop flag under the mutex, while the connection and the remembered failure belong to the
 * loop and need no lock.
 */
#include "app/database/sql_thread.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include "app/database/sql_value.h"

namespace zelk::app::db {

SqlThread::SqlThread(Opener open) : open_(std::move(open)), thread_([this] { Loop(); }) {}

SqlThread::~SqlThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SqlThread::Submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SqlThread::Close(ui::Error reason) {
  // Closing is itself a job, which keeps it in order and on the right thread. Setting opened_ also
  // prevents a later job from opening the file if none had run before.
  Submit([this, reason = std::move(reason)](SQLite::Database*, const ui::Error*) mutable {
    db_.reset();
    opened_ = true;
    failure_ = std::move(reason);
  });
}

void SqlThread::Loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // An empty queue here means stopping was asked for, so jobs already queued still run before
      // the exit.
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (!opened_) {
      // Set before the attempt, so a failed opening is not tried again.
      opened_ = true;
      try {
        auto opened = open_();
        if (opened) {
          db_ = std::move(*opened);
        } else {
          failure_ = opened.error();
        }
      } catch (...) {
        failure_ = ErrorOfCurrentException();
      }
    }
    job(db_.get(), failure_ ? &*failure_ : nullptr);
  }
  db_.reset();
}

// Must be called from within a catch block, because the bare throw needs a current exception. The
// specific types come before std::exception, which would otherwise catch them first.
ui::Error ErrorOfCurrentException() {
  try {
    throw;
  } catch (const SQLite::Exception& e) {
    return ui::Error::Io(e.what());
  } catch (const DecodeFailure& e) {
    return ui::Error::Format(e.what());
  } catch (const WriteCheckFailure& e) {
    return ui::Error::Argument(e.what());
  } catch (const std::exception& e) {
    return ui::Error::Fault(e.what());
  } catch (...) {
    return ui::Error::Fault("unknown failure");
  }
}

}  // namespace zelk::app::db
