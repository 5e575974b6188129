// The container's graph: one node per live holder, with the edges to the holders it watches
// and the subscriptions of its listeners. Internal to the store; users see store.h.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace zelk::ui::store {

class Container;
class NodeBase;
class Subscription;
template <class>
class ValueNode;

// How long a holder lives once built.
enum class Lifetime {
  kKeepAlive,    // until the container is disposed
  kAutoDispose,  // until nothing watches or listens to it any more
};

// The identity of a family member's argument: compared by value, hashed for the lookup.
class ArgKey {
 public:
  virtual ~ArgKey() = default;
  virtual bool Equals(const ArgKey& other) const = 0;
  virtual std::size_t Hash() const = 0;
  virtual const std::type_info& Type() const = 0;
};

template <class A>
class TypedArgKey final : public ArgKey {
 public:
  explicit TypedArgKey(A arg) : arg_(std::move(arg)) {}
  bool Equals(const ArgKey& other) const override {
    return other.Type() == typeid(A) && static_cast<const TypedArgKey&>(other).arg_ == arg_;
  }
  std::size_t Hash() const override { return std::hash<A>{}(arg_); }
  const std::type_info& Type() const override { return typeid(A); }
  const A& arg() const { return arg_; }

 private:
  A arg_;
};

// What a holder is known by in a container: its declaration and, for a family member, the
// argument.
struct NodeKey {
  const void* provider = nullptr;
  std::shared_ptr<const ArgKey> arg;

  bool operator==(const NodeKey& other) const {
    if (provider != other.provider) return false;
    if (!arg || !other.arg) return !arg && !other.arg;
    return arg->Equals(*other.arg);
  }
};

struct NodeKeyHash {
  std::size_t operator()(const NodeKey& key) const {
    std::size_t h = std::hash<const void*>{}(key.provider);
    return key.arg ? h ^ (key.arg->Hash() * 0x9e3779b97f4a7c15ull) : h;
  }
};

// A registration of a listener; removing it is the Subscription's job.
struct ListenerEntry {
  std::function<void()> on_change;  // called after the node's value changed
  bool removed = false;
};

// An edge from a watching node to the node it watches. A narrowed watch carries a test that
// tells whether the part it reads changed since it last looked.
struct Dependency {
  std::shared_ptr<NodeBase> source;
  std::function<bool()> part_changed;  // empty: every change counts
};

class NodeBase : public std::enable_shared_from_this<NodeBase> {
 public:
  NodeBase(Container& container, NodeKey key, std::string name, Lifetime lifetime)
      : container_(container), key_(std::move(key)), name_(std::move(name)), lifetime_(lifetime) {}
  virtual ~NodeBase() = default;
  NodeBase(const NodeBase&) = delete;
  NodeBase& operator=(const NodeBase&) = delete;

  const std::string& name() const { return name_; }
  const NodeKey& key() const { return key_; }
  Lifetime lifetime() const { return lifetime_; }
  bool mounted() const { return mounted_; }
  int depth() const { return depth_; }
  Container& container() { return container_; }

  // Builds the value the first time, or again after a watched holder changed. Gives whether
  // the value differs from the one before (the first build counts as a change).
  virtual bool Rebuild() = 0;
  // Forgets the value listeners saw before the last change, once they have heard of it.
  virtual void ClearPrevious() = 0;

 private:
  friend class Container;
  friend class Ref;
  friend class Subscription;
  template <class>
  friend class ValueNode;

  // Ends what the last build registered: its watches, listens and disposal steps.
  void ReleaseBuild();
  // What ValueNode::Get does before it reads the value: throws once disposed, builds when the
  // node has no value yet or is dirty (out of line, not compiled again for every value type).
  void PrepareRead(bool has_value);

  Container& container_;
  NodeKey key_;
  std::string name_;
  Lifetime lifetime_;
  bool mounted_ = true;
  bool built_ = false;
  bool building_ = false;
  bool dirty_ = false;           // a watched holder changed: build again
  bool pending_notify_ = false;  // the value changed: listeners and watchers must hear
  bool queued_ = false;
  int depth_ = 0;

  std::vector<Dependency> dependencies_;
  std::vector<std::weak_ptr<NodeBase>> dependents_;
  std::vector<std::shared_ptr<ListenerEntry>> listeners_;
  std::vector<std::function<void()>> on_dispose_;
  // Subscriptions the build holds on other holders (Ref::listen).
  std::vector<std::function<void()>> build_subscriptions_;
};

}  // namespace zelk::ui::store
