// Optimistic writes of a shown list: the list changes at once, then the write goes to the
// database; when the write fails the list shown before comes back, unless something newer
// replaced the list in between (each write rolls back only its own change).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "app/common/async/async.h"

namespace zelk::app {

// A write to persist, issued when the task starts.
using Persist = std::function<ui::Task<ui::Result<void>>()>;

// The database call's result without its value.
template <class T>
ui::Task<ui::Result<void>> Persisted(ui::Future<ui::Result<T>> write) {
  auto r = co_await std::move(write);
  if (!r) co_return ui::Fail(r.error());
  co_return ui::Result<void>{};
}

// Logs "Optimistic database write failed: ..." as a warning and shows the rollback notice.
void ReportOptimisticFailure(const ui::Error& error);

template <class L>
class OptimisticWriter {
 public:
  // reload, when given, shows the latest stored list (see HeldBack).
  OptimisticWriter(std::function<L()> read, std::function<void(L)> write, std::function<void()> reload = {})
      : read_(std::move(read)), write_(std::move(write)), reload_(std::move(reload)) {}

  // The shown list was replaced by something other than an optimistic write.
  void Replaced() { ++version_; }

  // Whether a write is still on its way. The database runs statements in the order they were
  // issued and answers in that order, so stored rows that arrive while a write is pending were
  // read before it: shown, they would take the change back until the write's own rows came.
  bool Pending() const { return pending_ > 0; }
  // Stored rows were left unshown because a write was pending. A write that succeeds is
  // followed by its own delivery of the rows; when the last pending write failed instead, the
  // latest stored list is shown again through reload.
  void HeldBack() { held_back_ = true; }

  // Shows next now and persists it; the failure reaches the caller after the rollback.
  ui::Future<ui::Result<void>> write(L next, Persist persist) {
    L previous = read_();
    write_(std::move(next));
    const uint64_t mine = ++version_;
    ++pending_;
    return scope_.Start(Finish(std::move(previous), mine, std::move(persist)));
  }
  // The same, with a failure reported instead of handed back.
  void writeReported(L next, Persist persist) { scope_.Spawn(Report(write(std::move(next), std::move(persist)))); }

 private:
  ui::Task<ui::Result<void>> Finish(L previous, uint64_t mine, Persist persist) {
    auto r = co_await persist();
    --pending_;
    if (r) held_back_ = false;
    if (!r && version_ == mine) write_(std::move(previous));
    if (pending_ == 0 && std::exchange(held_back_, false) && reload_) reload_();
    co_return r;
  }
  static ui::Task<void> Report(ui::Future<ui::Result<void>> done) {
    auto r = co_await std::move(done);
    if (!r) ReportOptimisticFailure(r.error());
  }

  std::function<L()> read_;
  std::function<void(L)> write_;
  std::function<void()> reload_;
  uint64_t version_ = 0;
  int pending_ = 0;
  bool held_back_ = false;
  ui::TaskScope scope_;  // last: its tasks end before the rest goes
};

}  // namespace zelk::app
