// The routes of one navigator and what a back action does with them. A route may hold local
// history entries (an open search layer): a back action removes the newest entry and the page
// stays. A route may have a pop scope: without entries, a back action asks it, and the route is
// popped only when it answers true (while the route is still there). Otherwise the top route is
// popped when it is not the only one. Each route's future completes once, with the value it
// was popped with or none. Main loop only; no toolkit, so the rules are tested alone.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/async/future.h"

namespace zelk::app::widgets {

class RouteStack;

struct LocalHistoryEntry {
  // Runs when the route removes the entry (a back action, or the route going away).
  std::function<void()> onRemove;
};

class Route {
 public:
  using PopScope = std::function<ui::Future<bool>()>;

  uint64_t id() const { return id_; }
  bool willHandlePopInternally() const { return !entries_.empty(); }
  size_t entryCount() const { return entries_.size(); }
  void setPopScope(PopScope scope) { pop_scope_ = std::move(scope); }
  bool hasPopScope() const { return static_cast<bool>(pop_scope_); }
  ui::Future<std::optional<std::any>> result() const { return done_.future(); }

  // Adds an entry; the returned id removes it again.
  uint64_t addLocalHistoryEntry(LocalHistoryEntry entry);
  // Removes an entry without running its onRemove (its owner removes it itself).
  void removeLocalHistoryEntry(uint64_t id);

 private:
  friend class RouteStack;
  uint64_t id_ = 0;
  std::vector<std::pair<uint64_t, LocalHistoryEntry>> entries_;
  uint64_t next_entry_ = 1;
  PopScope pop_scope_;
  ui::Completer<std::optional<std::any>> done_;
};

class RouteStack {
 public:
  enum class BackOutcome { removedEntry, popped, asked, nothing };
  using Listener = std::function<void(Route& route, bool pushed)>;

  // The first route (the home page) is never popped by a back action.
  Route& push();
  bool canPop() const { return routes_.size() > 1; }
  // Pops the top route with the value; false when it is the only one.
  bool pop(std::optional<std::any> value = std::nullopt);
  // Removes a route wherever it stands (without an animation); its future gets none.
  void remove(uint64_t id);
  // The back action.
  BackOutcome maybePop();

  Route* top() { return routes_.empty() ? nullptr : routes_.back().get(); }
  Route* find(uint64_t id);
  size_t size() const { return routes_.size(); }
  // Told of every push and pop.
  void onChange(Listener listener) { listener_ = std::move(listener); }

 private:
  std::vector<std::unique_ptr<Route>> routes_;
  uint64_t next_id_ = 1;
  Listener listener_;
  std::vector<std::pair<ui::Future<bool>, ui::Registration>> asking_;
};

}  // namespace zelk::app::widgets
