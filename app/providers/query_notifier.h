// Notifiers whose state follows a watched query of the local database: each committed write
// to a table the query reads delivers the stored rows again, which become the state. The
// database is the one databaseProvider gives (tests override it).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "app/database/database.h"
#include "app/providers/async_value.h"
#include "app/providers/optimistic.h"
#include "app/store/store.h"

namespace zelk::app {

// The local database the holders use.
extern const ui::store::DerivedProvider<db::Database*> databaseProvider;

template <class T>
class QueryNotifier : public ui::store::Notifier<AsyncValue<T>> {
 public:
  AsyncValue<T> Build(ui::store::Ref& ref) override {
    db::Database& db = *ref.watch(databaseProvider);
    auto sub =
        std::make_shared<ui::Subscription>(Watched(db).watch([this](ui::Result<T> r) { Deliver(std::move(r)); }));
    ref.onDispose([sub] { sub->Cancel(); });
    OnReplaced();
    return AsyncValue<T>::Loading();
  }

 protected:
  virtual db::Query<T> Watched(db::Database& db) = 0;
  // The state was replaced by the query (or a rebuild).
  virtual void OnReplaced() {}
  // Whether delivered rows wait instead of becoming the state (they may take it).
  virtual bool HoldBack(ui::Result<T>&) { return false; }
  db::Database& database() { return *this->ref().read(databaseProvider); }

 private:
  void Deliver(ui::Result<T> r) {
    if (!this->mounted() || HoldBack(r)) return;
    OnReplaced();
    if (r) {
      this->setValue(AsyncValue<T>::Data(std::move(*r)));
    } else {
      this->setValue(AsyncValue<T>::Failure(r.error(), this->value().data));
    }
  }
};

// A watched list that the user edits optimistically. Rows that arrive while an edit is being
// written were read before it: they wait, and are shown only if that write fails (a write that
// succeeds is followed by its own rows).
template <class T>
class AsyncListNotifier : public QueryNotifier<std::vector<T>> {
 public:
  using List = std::vector<T>;

  // The current data, or the empty list while there is none.
  List list() const { return this->value().data.value_or(List{}); }
  void setList(List next) { this->setValue(AsyncValue<List>::Data(std::move(next))); }

  // Only a change of the carried lists notifies, not the passage through loading or error.
  bool UpdateShouldNotify(const AsyncValue<List>& prev, const AsyncValue<List>& next) const override {
    return prev.data.value_or(List{}) != next.data.value_or(List{});
  }

  // The failure reaches the caller.
  ui::Future<ui::Result<void>> optimisticAsync(List next, Persist persist) {
    return writer_.write(std::move(next), std::move(persist));
  }
  // The failure is reported; nobody waits.
  void optimistic(List next, Persist persist) { writer_.writeReported(std::move(next), std::move(persist)); }

 protected:
  void OnReplaced() override {
    held_.reset();
    writer_.Replaced();
  }
  bool HoldBack(ui::Result<List>& rows) override {
    if (!rows || !writer_.Pending()) return false;
    held_ = std::move(*rows);
    writer_.HeldBack();
    return true;
  }

 private:
  void ShowHeld() {
    if (!held_) return;
    List rows = std::move(*held_);
    OnReplaced();
    setList(std::move(rows));
  }

  std::optional<List> held_;
  OptimisticWriter<List> writer_{[this] { return list(); }, [this](List l) { setList(std::move(l)); },
                                 [this] { ShowHeld(); }};
};

}  // namespace zelk::app
