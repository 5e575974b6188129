// The UI's state store: one container of reactive holders, the single owner of UI state.
//
// A holder is declared once, as a global constant (a provider), and lives in a container:
// - a notifier holder is a class derived from Notifier<T> whose Build gives the initial state
//   and whose operations replace it (setValue, update);
// - a derived holder is a function of other holders, computed again when one it watches
//   changes (a watch may be narrowed to one part of a value);
// - a family is a holder keyed by an argument, one instance per distinct argument value.
// A replaced state reaches listeners only when it differs from the previous one (operator==
// unless the notifier says otherwise). Kept-alive holders live until the container ends;
// auto-disposed ones end once nothing watches or listens to them, and are built again on their
// next use. An override replaces a holder's build step for the whole container.
//
// Everything runs on the UI main loop. Changes propagate synchronously in dependency order, so
// a listener never sees a derived value computed from a mix of old and new inputs.
#pragma once

#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/store/node.h"

namespace zelk::ui::store {

class Ref;
class Container;
template <class T>
class ValueNode;

// What every holder declaration offers the container.
template <class P>
concept Holder = requires(const P& p, Container& c) {
  typename P::State;
  { p.Key() } -> std::same_as<NodeKey>;
  { p.Create(c) } -> std::same_as<std::shared_ptr<NodeBase>>;
};

// ---- The build context --------------------------------------------------------------------

// What a holder's build step uses to reach other holders. Each node has one.
class Ref {
 public:
  explicit Ref(NodeBase& node) : node_(node) {}

  // The holder's state; a change of it builds this holder again.
  template <Holder P>
  const typename P::State& watch(const P& p);
  // Only a change of the selected part (compared with ==) builds this holder again.
  template <Holder P, class F>
  auto watch(const P& p, F select) -> std::invoke_result_t<F, const typename P::State&>;
  // The holder's state, without a dependency.
  template <Holder P>
  const typename P::State& read(const P& p);
  template <Holder P>
  requires(!std::is_void_v<typename P::NotifierType>) typename P::NotifierType& notifier(const P& p);
  // Calls fn(previous or null, next) after each change, until this holder is rebuilt or ends.
  template <Holder P, class F>
  void listen(const P& p, F fn);
  // Runs fn when this holder is rebuilt or ends.
  void onDispose(std::function<void()> fn) { node_.on_dispose_.push_back(std::move(fn)); }
  bool mounted() const { return node_.mounted(); }
  Container& container() { return node_.container(); }

 private:
  NodeBase& node_;
};

// A notifier holder's state and the operations every notifier has.
template <class T>
class Notifier {
 public:
  using State = T;
  Notifier() = default;
  virtual ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  const T& value() const;
  // Replaces the state; listeners hear of it only when UpdateShouldNotify says so.
  void setValue(T next);
  void update(const std::function<T(const T&)>& fn) { setValue(fn(value())); }
  // Whether the holder is still part of its container (false once disposed).
  bool mounted() const;

  // The initial state. Watches made here rebuild the state when the watched holder changes.
  virtual T Build(Ref& ref) = 0;
  // Defined out of the class, as the destructor is: with an explicit instantiation declaration
  // of a Notifier<T> (the state types of app/providers), units do not compile them again.
  virtual bool UpdateShouldNotify(const T& prev, const T& next) const;

 protected:
  Ref& ref();

 private:
  template <class N>
  friend class NotifierNode;
  ValueNode<T>* node_ = nullptr;
  std::optional<Ref> ref_;  // the node's build context, for operations after the build
};

// ---- Declarations of holders ------------------------------------------------------------

// Each holder declaration carries the function that makes its node, set by its default
// initializer where the holder is defined: a unit that only reads or watches a holder calls
// it through the pointer and does not instantiate the node's class, its control block and
// its virtual functions (about a second of every UI unit's compile).
template <class N>
struct NotifierProvider {
  using NotifierType = N;
  using State = typename N::State;
  std::string_view name;
  Lifetime lifetime = Lifetime::kKeepAlive;
  std::shared_ptr<NodeBase> (*make)(const NotifierProvider&, Container&) = &Make;

  NodeKey Key() const { return NodeKey{this, nullptr}; }
  std::shared_ptr<NodeBase> Create(Container& c) const { return make(*this, c); }
  static std::shared_ptr<NodeBase> Make(const NotifierProvider& p, Container& c);
};

template <class T>
struct DerivedProvider {
  using NotifierType = void;
  using State = T;
  std::string_view name;
  Lifetime lifetime = Lifetime::kKeepAlive;
  std::function<T(Ref&)> compute;
  std::shared_ptr<NodeBase> (*make)(const DerivedProvider&, Container&) = &Make;

  NodeKey Key() const { return NodeKey{this, nullptr}; }
  std::shared_ptr<NodeBase> Create(Container& c) const { return make(*this, c); }
  static std::shared_ptr<NodeBase> Make(const DerivedProvider& p, Container& c);
};

// One member of a family: the family and the argument.
template <class F, class A>
struct FamilyMember {
  using NotifierType = typename F::NotifierType;
  using State = typename F::State;
  const F* family;
  A arg;

  NodeKey Key() const { return NodeKey{family, std::make_shared<TypedArgKey<A>>(arg)}; }
  std::shared_ptr<NodeBase> Create(Container& c) const { return family->CreateMember(c, arg); }
};

// A family of notifier holders; N is constructed with the argument.
template <class N, class A>
struct NotifierFamily {
  using NotifierType = N;
  using State = typename N::State;
  std::string_view name;
  Lifetime lifetime = Lifetime::kKeepAlive;

  std::shared_ptr<NodeBase> (*make)(const NotifierFamily&, Container&, const A&) = &Make;

  FamilyMember<NotifierFamily, A> operator()(A arg) const { return {this, std::move(arg)}; }
  std::shared_ptr<NodeBase> CreateMember(Container& c, const A& arg) const { return make(*this, c, arg); }
  static std::shared_ptr<NodeBase> Make(const NotifierFamily& f, Container& c, const A& arg);
};

template <class T, class A>
struct DerivedFamily {
  using NotifierType = void;
  using State = T;
  std::string_view name;
  Lifetime lifetime = Lifetime::kKeepAlive;
  std::function<T(Ref&, const A&)> compute;
  std::shared_ptr<NodeBase> (*make)(const DerivedFamily&, Container&, const A&) = &Make;

  FamilyMember<DerivedFamily, A> operator()(A arg) const { return {this, std::move(arg)}; }
  std::shared_ptr<NodeBase> CreateMember(Container& c, const A& arg) const { return make(*this, c, arg); }
  static std::shared_ptr<NodeBase> Make(const DerivedFamily& f, Container& c, const A& arg);
};

// ---- Overrides ---------------------------------------------------------------------------

// Replaces the build step of one holder for a whole container.
struct Override {
  NodeKey key;
  std::shared_ptr<void> factory;  // std::function<State()>
};

template <Holder P>
Override OverrideWithValue(const P& p, typename P::State value) {
  using S = typename P::State;
  auto fn = std::make_shared<std::function<S()>>([v = std::move(value)] { return v; });
  return Override{p.Key(), std::static_pointer_cast<void>(fn)};
}

template <Holder P>
Override OverrideWith(const P& p, std::function<typename P::State()> build) {
  using S = typename P::State;
  auto fn = std::make_shared<std::function<S()>>(std::move(build));
  return Override{p.Key(), std::static_pointer_cast<void>(fn)};
}

// ---- Subscriptions ------------------------------------------------------------------------

// A listener's registration: it ends when this is destroyed or reset.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<NodeBase> node, std::shared_ptr<ListenerEntry> entry)
      : node_(std::move(node)), entry_(std::move(entry)) {}
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      node_ = std::move(other.node_);
      entry_ = std::move(other.entry_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset();
  bool active() const { return entry_ && !entry_->removed && !node_.expired(); }

 private:
  std::weak_ptr<NodeBase> node_;
  std::shared_ptr<ListenerEntry> entry_;
};

// ---- Nodes that hold values ---------------------------------------------------------------

template <class T>
class ValueNode : public NodeBase {
 public:
  using NodeBase::NodeBase;

  const T& Get();  // builds first, or again when dirty
  const T* Previous() const { return previous_ ? &*previous_ : nullptr; }
  bool HasValue() const { return value_.has_value(); }

 protected:
  friend class Container;
  template <class>
  friend class Notifier;

  // Stores a new value; gives whether listeners must hear of it.
  bool Store(T next, bool notify_test_passed) {
    if (!value_) {
      value_.emplace(std::move(next));
      return true;
    }
    if (!notify_test_passed) {
      *value_ = std::move(next);
      return false;
    }
    if (!previous_) previous_.emplace(std::move(*value_));
    *value_ = std::move(next);
    return true;
  }
  void ClearPrevious() override { previous_.reset(); }

  std::optional<T> value_;
  std::optional<T> previous_;  // the value listeners last saw, while a change is pending
};

template <class T>
class DerivedNode final : public ValueNode<T> {
 public:
  DerivedNode(Container& c, NodeKey key, std::string name, Lifetime lifetime, std::function<T(Ref&)> compute,
              std::function<T()> override_build)
      : ValueNode<T>(c, std::move(key), std::move(name), lifetime),
        compute_(std::move(compute)),
        override_(std::move(override_build)) {}

  bool Rebuild() override;

 private:
  std::function<T(Ref&)> compute_;
  std::function<T()> override_;
};

template <class N>
class NotifierNode final : public ValueNode<typename N::State> {
 public:
  using T = typename N::State;
  NotifierNode(Container& c, NodeKey key, std::string name, Lifetime lifetime, std::function<std::unique_ptr<N>()> make,
               std::function<T()> override_build)
      : ValueNode<T>(c, std::move(key), std::move(name), lifetime),
        make_(std::move(make)),
        override_(std::move(override_build)) {}

  bool Rebuild() override;
  N& notifier() {
    this->Get();
    return *notifier_;
  }

 private:
  std::function<std::unique_ptr<N>()> make_;
  std::function<T()> override_;
  std::unique_ptr<N> notifier_;
};

// ---- The container ------------------------------------------------------------------------

class Container {
 public:
  explicit Container(std::vector<Override> overrides = {});
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  template <Holder P>
  const typename P::State& read(const P& p) {
    return NodeOf(p).Get();
  }

  template <Holder P>
  requires(!std::is_void_v<typename P::NotifierType>) typename P::NotifierType& notifier(const P& p) {
    return static_cast<NotifierNode<typename P::NotifierType>&>(NodeOf(p)).notifier();
  }

  // fn(const State* previous, const State& next) after each change; with fire_immediately,
  // once at once with a null previous.
  template <Holder P, class F>
  [[nodiscard]] Subscription listen(const P& p, F fn, bool fire_immediately = false) {
    using S = typename P::State;
    auto& node = NodeOf(p);
    std::weak_ptr<NodeBase> weak = node.weak_from_this();
    std::function<void()> on_change = [weak, fn]() mutable {
      if (auto n = weak.lock()) {
        auto& vn = static_cast<ValueNode<S>&>(*n);
        fn(vn.Previous(), vn.Get());
      }
    };
    const S& now = node.Get();  // a listened holder is built, so that it follows its inputs
    Subscription sub = AddListener(node, std::move(on_change));
    if (fire_immediately) fn(static_cast<const S*>(nullptr), now);
    return sub;
  }

  // Whether the holder is built in this container right now.
  template <Holder P>
  bool exists(const P& p) const {
    return Exists(p.Key());
  }

  // Ends the auto-disposed holders nobody uses. Runs by itself after each main-loop turn that
  // dropped a use; tests may call it directly.
  void DisposeUnused();

  // The number of live holders (for tests and diagnostics).
  std::size_t size() const { return nodes_.size(); }

 private:
  friend class Ref;
  friend class NodeBase;
  friend class Subscription;
  template <class>
  friend class Notifier;
  template <class>
  friend class ValueNode;
  template <class>
  friend class DerivedNode;
  template <class>
  friend class NotifierNode;
  template <class>
  friend struct NotifierProvider;
  template <class>
  friend struct DerivedProvider;
  template <class, class>
  friend struct NotifierFamily;
  template <class, class>
  friend struct DerivedFamily;

  template <Holder P>
  ValueNode<typename P::State>& NodeOf(const P& p) {
    NodeBase& node = FindOrCreate(p.Key(), &p, [](const void* holder, Container& c) {
      return static_cast<const P*>(holder)->Create(c);
    });
    return static_cast<ValueNode<typename P::State>&>(node);
  }

  // The node of a key, made with create(holder, *this) when there is none. The lookup is the
  // same for every holder type, so it is compiled once, here, and not in every unit.
  NodeBase& FindOrCreate(NodeKey key, const void* holder,
                         std::shared_ptr<NodeBase> (*create)(const void* holder, Container& c));
  bool Exists(const NodeKey& key) const;
  Subscription AddListener(NodeBase& node, std::function<void()> on_change);

  template <class S>
  std::function<S()> OverrideFor(const NodeKey& key) const {
    for (const auto& o : overrides_)
      if (o.key == key) return *std::static_pointer_cast<std::function<S()>>(o.factory);
    return {};
  }

  // A node's value changed: its listeners and watchers hear of it in dependency order.
  void Changed(NodeBase& node);
  void Enqueue(NodeBase& node);
  void Flush();
  void AddDependency(NodeBase& watcher, NodeBase& source, std::function<bool()> part_changed);
  void RunBuild(NodeBase& node);
  void NoteUnused(NodeBase& node);
  void Dispose(NodeBase& node);

  std::vector<Override> overrides_;
  std::unordered_map<NodeKey, std::shared_ptr<NodeBase>, NodeKeyHash> nodes_;
  std::vector<std::weak_ptr<NodeBase>> order_;  // creation order, for the final disposal
  struct Queued {
    int depth;
    std::uint64_t seq;
    std::weak_ptr<NodeBase> node;
  };
  std::vector<Queued> queue_;  // a min-heap by (depth, seq)
  std::uint64_t seq_ = 0;
  bool flushing_ = false;
  bool dispose_posted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- Template definitions -----------------------------------------------------------------

template <class T>
const T& ValueNode<T>::Get() {
  this->PrepareRead(value_.has_value());
  return *value_;
}

template <class T>
bool DerivedNode<T>::Rebuild() {
  Ref ref(*this);
  T next = override_ ? override_() : compute_(ref);
  bool changed = !this->value_ || !(*this->value_ == next);
  return this->Store(std::move(next), changed);
}

template <class N>
bool NotifierNode<N>::Rebuild() {
  if (!notifier_) {
    notifier_ = make_();
    auto& base = static_cast<Notifier<T>&>(*notifier_);
    base.node_ = this;
    base.ref_.emplace(*this);
  }
  T next = override_ ? override_() : notifier_->Build(*static_cast<Notifier<T>&>(*notifier_).ref_);
  bool changed = !this->value_ || notifier_->UpdateShouldNotify(*this->value_, next);
  return this->Store(std::move(next), changed);
}

template <class T>
Notifier<T>::~Notifier() = default;

template <class T>
bool Notifier<T>::UpdateShouldNotify(const T& prev, const T& next) const {
  return !(prev == next);
}

template <class T>
const T& Notifier<T>::value() const {
  assert(node_);
  return node_->Get();
}

template <class T>
void Notifier<T>::setValue(T next) {
  assert(node_);
  if (!node_->mounted()) return;
  if (!node_->value_) {
    node_->value_.emplace(std::move(next));
    return;
  }
  bool notify = UpdateShouldNotify(*node_->value_, next);
  if (node_->Store(std::move(next), notify)) node_->container().Changed(*node_);
}

template <class T>
bool Notifier<T>::mounted() const {
  return node_ && node_->mounted();
}

template <class T>
Ref& Notifier<T>::ref() {
  assert(ref_);
  return *ref_;
}

template <class N>
std::shared_ptr<NodeBase> NotifierProvider<N>::Make(const NotifierProvider& p, Container& c) {
  return std::make_shared<NotifierNode<N>>(
      c, p.Key(), std::string(p.name), p.lifetime, [] { return std::make_unique<N>(); }, c.OverrideFor<State>(p.Key()));
}

template <class T>
std::shared_ptr<NodeBase> DerivedProvider<T>::Make(const DerivedProvider& p, Container& c) {
  return std::make_shared<DerivedNode<T>>(c, p.Key(), std::string(p.name), p.lifetime, p.compute,
                                          c.OverrideFor<T>(p.Key()));
}

template <class N, class A>
std::shared_ptr<NodeBase> NotifierFamily<N, A>::Make(const NotifierFamily& f, Container& c, const A& arg) {
  auto key = f(arg).Key();
  return std::make_shared<NotifierNode<N>>(
      c, key, std::string(f.name), f.lifetime, [arg] { return std::make_unique<N>(arg); }, c.OverrideFor<State>(key));
}

template <class T, class A>
std::shared_ptr<NodeBase> DerivedFamily<T, A>::Make(const DerivedFamily& f, Container& c, const A& arg) {
  auto key = f(arg).Key();
  auto fn = [compute = f.compute, arg](Ref& ref) { return compute(ref, arg); };
  return std::make_shared<DerivedNode<T>>(c, key, std::string(f.name), f.lifetime, std::move(fn),
                                          c.OverrideFor<T>(key));
}

template <Holder P>
const typename P::State& Ref::watch(const P& p) {
  auto& container = node_.container();
  auto& source = container.NodeOf(p);
  const auto& value = source.Get();
  container.AddDependency(node_, source, {});
  return value;
}

template <Holder P, class F>
auto Ref::watch(const P& p, F select) -> std::invoke_result_t<F, const typename P::State&> {
  using R = std::invoke_result_t<F, const typename P::State&>;
  using S = typename P::State;
  auto& container = node_.container();
  auto& source = container.NodeOf(p);
  R part = select(source.Get());
  auto last = std::make_shared<R>(part);
  std::weak_ptr<NodeBase> weak = source.weak_from_this();
  container.AddDependency(node_, source, [weak, select, last]() mutable {
    auto n = weak.lock();
    if (!n) return true;
    R now = select(static_cast<ValueNode<S>&>(*n).Get());
    if (now == *last) return false;
    *last = std::move(now);
    return true;
  });
  return part;
}

template <Holder P>
const typename P::State& Ref::read(const P& p) {
  return node_.container().read(p);
}

template <Holder P>
requires(!std::is_void_v<typename P::NotifierType>) typename P::NotifierType& Ref::notifier(const P& p) {
  return node_.container().notifier(p);
}

template <Holder P, class F>
void Ref::listen(const P& p, F fn) {
  auto sub = std::make_shared<Subscription>(node_.container().listen(p, std::move(fn)));
  node_.build_subscriptions_.push_back([sub] { sub->reset(); });
}

}  // namespace zelk::ui::store
