/*
 * Applies a back action to the top route in a fixed order: newest local entry, then pop scope,
 * then the route itself. A route that goes away runs its entries' onRemove, completes its future
 * and is reported to the listener, in that order.
 */
#include "app/widgets/navigation/route_stack.h"

#include <algorithm>

namespace zelk::app::widgets {

// Ids start at 1, so an owner can use 0 for "no entry".
uint64_t Route::addLocalHistoryEntry(LocalHistoryEntry entry) {
  const uint64_t id = next_entry_++;
  entries_.emplace_back(id, std::move(entry));
  return id;
}

// An id that is already gone is ignored, so an owner may call this after a back action took the
// entry.
void Route::removeLocalHistoryEntry(uint64_t id) {
  std::erase_if(entries_, [id](const auto& e) { return e.first == id; });
}

Route& RouteStack::push() {
  auto route = std::make_unique<Route>();
  route->id_ = next_id_++;
  routes_.push_back(std::move(route));
  if (listener_) listener_(*routes_.back(), true);
  return *routes_.back();
}

Route* RouteStack::find(uint64_t id) {
  for (auto& r : routes_)
    if (r->id_ == id) return r.get();
  return nullptr;
}

bool RouteStack::pop(std::optional<std::any> value) {
  if (!canPop()) return false;
  // Out of the stack before any callback runs, so callbacks see the new top; the local pointer
  // keeps the route alive until the listener returns.
  std::unique_ptr<Route> route = std::move(routes_.back());
  routes_.pop_back();
  // The entries of a route that goes away are removed with it.
  auto entries = std::move(route->entries_);
  for (auto& [id, e] : entries)
    if (e.onRemove) e.onRemove();
  route->done_.Complete(std::move(value));
  if (listener_) listener_(*route, false);
  return true;
}

void RouteStack::remove(uint64_t id) {
  auto it = std::find_if(routes_.begin(), routes_.end(), [id](const auto& r) { return r->id_ == id; });
  if (it == routes_.end()) return;
  std::unique_ptr<Route> route = std::move(*it);
  routes_.erase(it);
  auto entries = std::move(route->entries_);
  for (auto& [entry, e] : entries)
    if (e.onRemove) e.onRemove();
  route->done_.Complete(std::nullopt);
  if (listener_) listener_(*route, false);
}

RouteStack::BackOutcome RouteStack::maybePop() {
  Route* route = top();
  if (!route) return BackOutcome::nothing;
  if (!route->entries_.empty()) {
    // Taken out first, so onRemove may change the route's entries freely.
    auto [id, entry] = std::move(route->entries_.back());
    route->entries_.pop_back();
    if (entry.onRemove) entry.onRemove();
    return BackOutcome::removedEntry;
  }
  if (route->pop_scope_) {
    // The answer may come later. If two back actions ask route 3 and both get yes, the first pops
    // it and the second finds another id on top and does nothing.
    const uint64_t asked = route->id_;
    ui::Future<bool> answer = route->pop_scope_();
    std::erase_if(asking_, [](const auto& a) { return a.first.IsDone(); });
    auto registration = answer.OnComplete([this, answer, asked] {
      // Popped only when the page said so and is still the top route.
      if (!answer.HasError() && answer.Value() && top() && top()->id_ == asked) pop();
    });
    asking_.emplace_back(std::move(answer), std::move(registration));
    return BackOutcome::asked;
  }
  return pop() ? BackOutcome::popped : BackOutcome::nothing;
}

}  // namespace zelk::app::widgets
