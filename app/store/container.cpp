/*
 * Keeps the graph of holders up to date: nodes are made on first use, built when read, and told of
 * changes through one queue. A change marks its node and queues it; Flush then takes the
 * shallowest node first, builds it again if dirty, calls its listeners and queues the watchers it
 * affects. Each build first drops what the last one registered, so the edges follow the latest
 * build. A node holds its sources strongly and its watchers weakly. Auto-disposed nodes that lose
 * their last use are ended later, by a task posted to the main loop.
 */
#include <algorithm>
#include <exception>

#include "app/common/async/loop.h"
#include "app/common/print/print.h"
#include "app/store/store.h"

namespace zelk::ui::store {

namespace {

// Takes auto parameters because Queued is a private type of Container that a free function cannot
// name. An entry of depth 0 and seq 7 comes out before one of depth 1 and seq 2.
bool EarlierInQueue(const auto& a, const auto& b) {
  // std::push_heap keeps the largest on top: invert for a min-heap by (depth, seq).
  return a.depth != b.depth ? a.depth > b.depth : a.seq > b.seq;
}

// Entries already removed and watchers that are gone or unmounted do not count as a use.
bool Unused(const NodeBase& node, const std::vector<std::shared_ptr<ListenerEntry>>& listeners,
            const std::vector<std::weak_ptr<NodeBase>>& dependents) {
  (void)node;
  for (const auto& l : listeners)
    if (!l->removed) return false;
  for (const auto& d : dependents)
    if (auto n = d.lock(); n && n->mounted()) return false;
  return true;
}

}  // namespace

// The lists are moved out first, so that a callback which registers something new does not change
// the list being walked. The sources are checked last, when both the watches and the listens of
// this node have ended; deps keeps them alive until then.
void NodeBase::ReleaseBuild() {
  auto deps = std::move(dependencies_);
  dependencies_.clear();
  for (auto& dep : deps) {
    auto& list = dep.source->dependents_;
    std::erase_if(list, [this](const std::weak_ptr<NodeBase>& w) {
      auto n = w.lock();
      return !n || n.get() == this;
    });
  }
  auto disposers = std::move(on_dispose_);
  on_dispose_.clear();
  for (auto& fn : disposers) fn();
  auto subs = std::move(build_subscriptions_);
  build_subscriptions_.clear();
  for (auto& end : subs) end();
  for (auto& dep : deps) container_.NoteUnused(*dep.source);
}

void Subscription::reset() {
  if (entry_) {
    // Flush walks a copy of the listener list, so the flag is what stops a listener that is ended
    // in the middle of a round.
    entry_->removed = true;
    if (auto node = node_.lock()) {
      std::erase(node->listeners_, entry_);
      // The destructor of the container unmounts its nodes, so for a mounted node the container
      // reference still holds.
      if (node->mounted()) node->container().NoteUnused(*node);
    }
  }
  entry_.reset();
  node_.reset();
}

Container::Container(std::vector<Override> overrides) : overrides_(std::move(overrides)) {
  AssertMainThread("store::Container");
}

Container::~Container() {
  *alive_ = false;
  // Newest first: a holder first reached from another's build was created after it, and so ends
  // before it.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if (auto node = it->lock(); node && node->mounted_) {
      node->mounted_ = false;
      node->ReleaseBuild();
    }
  }
  queue_.clear();
  nodes_.clear();
}

void NodeBase::PrepareRead(bool has_value) {
  if (!mounted_) throw std::logic_error("store: " + name_ + " was disposed");
  // A dirty node is built on the spot when read before its turn in the queue, so the reader gets
  // no stale value.
  if (!has_value || dirty_) container_.RunBuild(*this);
}

NodeBase& Container::FindOrCreate(NodeKey key, const void* holder,
                                  std::shared_ptr<NodeBase> (*create)(const void* holder, Container& c)) {
  auto it = nodes_.find(key);
  if (it == nodes_.end()) {
    // The node is constructed but not built here. A holder that reaches itself while building
    // therefore finds its own node and fails in RunBuild instead of recursing without end.
    auto node = create(holder, *this);
    it = nodes_.emplace(std::move(key), std::move(node)).first;
    order_.push_back(it->second);
  }
  return *it->second;
}

bool Container::Exists(const NodeKey& key) const {
  auto it = nodes_.find(key);
  return it != nodes_.end() && it->second->mounted();
}

Subscription Container::AddListener(NodeBase& node, std::function<void()> on_change) {
  auto entry = std::make_shared<ListenerEntry>();
  entry->on_change = std::move(on_change);
  node.listeners_.push_back(entry);
  return Subscription(node.weak_from_this(), std::move(entry));
}

void Container::RunBuild(NodeBase& node) {
  // dirty_ is cleared only after the build, so a cycle such as A, B, A comes back here on a
  // rebuild as well as on the first build.
  if (node.building_) throw std::logic_error("store: " + node.name() + " depends on itself");
  const bool first = !node.built_;
  node.building_ = true;
  node.ReleaseBuild();
  bool changed = false;
  try {
    changed = node.Rebuild();
  } catch (...) {
    node.building_ = false;
    // A node with an older value goes on serving it until a source changes again; one without a
    // value tries again at its next read.
    node.dirty_ = false;
    throw;
  }
  node.building_ = false;
  node.dirty_ = false;
  node.built_ = true;
  // One more than the deepest source: sources of depth 0 and 2 give 3, and no watches give 0.
  int depth = 0;
  for (const auto& dep : node.dependencies_) depth = std::max(depth, dep.source->depth_ + 1);
  node.depth_ = depth;
  if (changed && !first) {
    node.pending_notify_ = true;
    Enqueue(node);
    if (!flushing_) Flush();
  }
}

void Container::AddDependency(NodeBase& watcher, NodeBase& source, std::function<bool()> part_changed) {
  if (&watcher == &source) throw std::logic_error("store: " + watcher.name() + " watches itself");
  watcher.dependencies_.push_back(Dependency{source.shared_from_this(), std::move(part_changed)});
  auto& list = source.dependents_;
  bool known = std::any_of(list.begin(), list.end(),
                           [&](const std::weak_ptr<NodeBase>& w) { return w.lock().get() == &watcher; });
  // Two watches on one source make two dependencies but a single entry here; Flush visits the
  // watcher once and tests both.
  if (!known) list.push_back(watcher.weak_from_this());
}

void Container::Changed(NodeBase& node) {
  node.pending_notify_ = true;
  Enqueue(node);
  // Inside a flush the running loop picks the node up; outside one, the change has spread fully
  // before this returns.
  if (!flushing_) Flush();
}

void Container::Enqueue(NodeBase& node) {
  if (node.queued_) return;
  node.queued_ = true;
  queue_.push_back(Queued{node.depth_, seq_++, node.weak_from_this()});
  std::push_heap(queue_.begin(), queue_.end(), EarlierInQueue<Queued, Queued>);
}

void Container::Flush() {
  flushing_ = true;
  // Say B watches A, and C watches both. A change of A queues B (depth 1) and C (depth 2); B is
  // built first, so C is built once, from new values only.
  while (!queue_.empty()) {
    std::pop_heap(queue_.begin(), queue_.end(), EarlierInQueue<Queued, Queued>);
    auto node = queue_.back().node.lock();
    queue_.pop_back();
    if (!node) continue;
    node->queued_ = false;
    if (!node->mounted_) continue;
    if (node->dirty_) {
      try {
        RunBuild(*node);
      } catch (const std::exception& e) {
        commonPrint().log("store: building " + node->name() + " failed: " + e.what(), PrintLevel::warning);
        continue;
      }
    }
    // A rebuild that changed the value has queued the node again. This turn clears the flag, so
    // the second entry ends here unless another change came in between.
    if (!node->pending_notify_) continue;
    node->pending_notify_ = false;
    // A copy, since listeners may subscribe or unsubscribe; those added now hear of the next
    // change.
    auto listeners = node->listeners_;
    for (const auto& l : listeners) {
      if (l->removed || !node->mounted_) continue;
      try {
        l->on_change();
      } catch (const std::exception& e) {
        commonPrint().log("store: a listener of " + node->name() + " failed: " + e.what(), PrintLevel::warning);
      }
    }
    // Until here the value last heard is kept: set from 1 to 2 and then 3 before its turn, a node
    // reports 1 to 3 once.
    node->ClearPrevious();
    auto dependents = node->dependents_;
    for (const auto& weak : dependents) {
      auto d = weak.lock();
      if (!d || !d->mounted_) continue;
      bool affected = false;
      for (const auto& dep : d->dependencies_) {
        if (dep.source.get() != node.get()) continue;
        // Every narrowed watch looks, so that each remembers the part it saw last.
        if (!dep.part_changed || dep.part_changed()) affected = true;
      }
      // When all narrowed parts stayed equal, the change stops at this watcher.
      if (!affected) continue;
      d->dirty_ = true;
      Enqueue(*d);
    }
  }
  flushing_ = false;
}

void Container::NoteUnused(NodeBase& node) {
  if (node.lifetime_ != Lifetime::kAutoDispose || !node.mounted_) return;
  if (!Unused(node, node.listeners_, node.dependents_)) return;
  if (dispose_posted_ || !*alive_) return;
  // Posted rather than done at once, because a rebuilding holder drops its watches and usually
  // takes them again; one task serves all nodes noted meanwhile.
  dispose_posted_ = true;
  std::weak_ptr<bool> alive = alive_;
  Post([this, alive] {
    if (auto a = alive.lock(); a && *a) DisposeUnused();
  });
}

void Container::DisposeUnused() {
  dispose_posted_ = false;
  // Ending a node may leave its sources unused. If C watches B and B watches A, the rounds end C,
  // then B, then A, and a fourth finds nothing.
  for (bool again = true; again;) {
    again = false;
    std::vector<std::shared_ptr<NodeBase>> unused;
    for (const auto& [key, node] : nodes_)
      if (node->lifetime_ == Lifetime::kAutoDispose && node->mounted_ &&
          Unused(*node, node->listeners_, node->dependents_))
        unused.push_back(node);
    for (auto& node : unused) {
      Dispose(*node);
      again = true;
    }
  }
}

void Container::Dispose(NodeBase& node) {
  // Erasing the map entry may drop the last other owner, while the key passed to erase and the
  // comparison below still need the node.
  auto keep = node.shared_from_this();
  node.mounted_ = false;
  node.ReleaseBuild();
  nodes_.erase(node.key());
  std::erase_if(order_, [&](const std::weak_ptr<NodeBase>& w) {
    auto n = w.lock();
    return !n || n.get() == &node;
  });
}

}  // namespace zelk::ui::store
