/*
 * Implements the value tree: scalars sit inside a Value, while strings, lists and maps are held
 * through shared pointers, so several values can share one container. Destruction, comparison and
 * printing keep their pending work in a vector instead of recursing through nested elements, so a
 * deep tree costs heap and not stack. A Map stores its entries in insertion order and adds a hash
 * index once it is large enough; lookups use the index or a linear scan, and Set keeps both in
 * step. Hashing and equality must agree for that to work.
 */
#include "kernel/common/structure/value.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <ostream>

#include "kernel/common/structure/scalar.h"

namespace zelk::structure {

std::string_view KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNull:
      return "null";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kInt:
      return "int64";
    case ValueKind::kUint:
      return "uint64";
    case ValueKind::kFloat32:
      return "float32";
    case ValueKind::kFloat64:
      return "float64";
    case ValueKind::kString:
      return "string";
    case ValueKind::kList:
      return "list";
    case ValueKind::kMap:
      return "map";
  }
  // Reached only by a number outside the enum.
  return "unknown";
}

// The source is reset to null on purpose. A plain variant move would leave it marked as a list or
// map with an empty pointer, which AsList and AsMap would then dereference.
Value::Value(Value&& other) noexcept : v_(std::exchange(other.v_, {})) {}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) v_ = std::exchange(other.v_, {});
  return *this;
}

// The accessors never convert: a value of another kind gives false, zero or an empty object, so
// AsInt on a uint64 is 0. Check the kind first where that matters.
bool Value::AsBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

std::int64_t Value::AsInt() const {
  const std::int64_t* i = std::get_if<std::int64_t>(&v_);
  return i ? *i : 0;
}

std::uint64_t Value::AsUint() const {
  const std::uint64_t* u = std::get_if<std::uint64_t>(&v_);
  return u ? *u : 0;
}

double Value::AsFloat() const {
  // Widening float to double is exact, so no digits change.
  if (const float* f = std::get_if<float>(&v_)) return *f;
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return 0;
}

const std::string& Value::AsString() const {
  // One shared empty object per accessor, so that a reference can be returned for values of
  // another kind.
  static const std::string kEmpty;
  const auto* s = std::get_if<std::shared_ptr<const std::string>>(&v_);
  return s ? **s : kEmpty;
}

const List& Value::AsList() const {
  static const List kEmpty;
  const auto* l = std::get_if<std::shared_ptr<List>>(&v_);
  return l ? **l : kEmpty;
}

const Map& Value::AsMap() const {
  static const Map kEmpty;
  const auto* m = std::get_if<std::shared_ptr<Map>>(&v_);
  return m ? **m : kEmpty;
}

const Value* Value::Find(std::string_view key) const {
  const auto* m = std::get_if<std::shared_ptr<Map>>(&v_);
  // Null means "not a map" or "no such key"; a key that holds a null value still gives a pointer.
  return m ? (*m)->Find(key) : nullptr;
}

void Value::DestroyTree() noexcept {
  std::vector<Value> pending;
  DetachChildren(pending);
  while (!pending.empty()) {
    // By the end of each pass v holds a container already emptied, unless others share it, so its
    // own destructor has nothing deep left to walk.
    Value v = std::move(pending.back());
    pending.pop_back();
    v.DetachChildren(pending);
  }
}

void Value::DetachChildren(std::vector<Value>& out) noexcept {
  // Only a container whose last holder is this value may be emptied; the fence pairs with the
  // release that other holders did when they let go of it.
  auto sole = [](const auto& ptr) {
    // A shared container is left whole for its other holders; the last of them takes it apart.
    if (ptr.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  };
  auto take = [&](Value& child) {
    // Scalars and strings have no children, so they stay behind and go with the clear.
    if (child.IsList() || child.IsMap()) out.push_back(std::move(child));
  };
  if (auto* l = std::get_if<std::shared_ptr<List>>(&v_); l != nullptr && sole(*l)) {
    for (Value& e : **l) take(e);
    (*l)->clear();
  } else if (auto* m = std::get_if<std::shared_ptr<Map>>(&v_); m != nullptr && sole(*m)) {
    for (Map::Entry& e : (*m)->entries_) {
      // Keys may be lists or maps too, so they are detached like values. The index can hold copies
      // of them, but it is cleared before the caller gets to the detached keys.
      take(e.first);
      take(e.second);
    }
    (*m)->index_.clear();
    (*m)->entries_.clear();
  }
}

namespace {

// Compares everything but the contents of lists and maps; pairs of their elements that still
// need comparing are added to `todo`.
bool ShallowEqual(const Value& a, const Value& b, std::vector<std::pair<const Value*, const Value*>>& todo) {
  // Kinds must match exactly: int64 1 and uint64 1 differ, as do float32 and float64.
  if (a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case ValueKind::kNull:
      return true;
    case ValueKind::kBool:
      return a.AsBool() == b.AsBool();
    case ValueKind::kInt:
      return a.AsInt() == b.AsInt();
    case ValueKind::kUint:
      return a.AsUint() == b.AsUint();
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return a.AsFloat() == b.AsFloat();
    case ValueKind::kString:
      return a.AsString() == b.AsString();
    case ValueKind::kList: {
      const List& x = a.AsList();
      const List& y = b.AsList();
      // Both sides share one container, so its contents need no walk.
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      // The pointers refer into the trees being compared, which must not change until the loop in
      // operator== ends.
      for (std::size_t i = 0; i < x.size(); ++i) todo.emplace_back(&x[i], &y[i]);
      return true;
    }
    case ValueKind::kMap: {
      const Map& x = a.AsMap();
      const Map& y = b.AsMap();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        // Entry order does not matter. With equal sizes and unique keys, finding each key of x in
        // y shows that the key sets match.
        const Value* other = y.FindKey(k);
        if (other == nullptr) return false;
        todo.emplace_back(&v, other);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> todo;
  if (!ShallowEqual(a, b, todo)) return false;
  while (!todo.empty()) {
    // The newest pair goes first. For [1, [2]] against [1, [3]] the inner lists are compared
    // before the ones, add the pair 2 and 3, and end the walk with false.
    auto [x, y] = todo.back();
    todo.pop_back();
    if (!ShallowEqual(*x, *y, todo)) return false;
  }
  return true;
}

Map::Map(std::initializer_list<Entry> entries) {
  // Going through Set means a repeated key keeps its first place and takes the last value.
  for (const Entry& e : entries) Set(e.first, e.second);
}

std::size_t Map::KeyHash::operator()(const Value& v) const {
  switch (v.Kind()) {
    case ValueKind::kString:
      // Must hash exactly as the string_view overload does, or Find with plain text would miss
      // string keys in an indexed map.
      return (*this)(std::string_view(v.AsString()));
    case ValueKind::kBool:
      // The constants here and below set numbers of different kinds apart; they may change freely,
      // as long as equal keys still hash alike.
      return std::hash<bool>()(v.AsBool()) ^ 0x9e37;
    case ValueKind::kInt:
      return std::hash<std::int64_t>()(v.AsInt()) ^ 0x51ed;
    case ValueKind::kUint:
      return std::hash<std::uint64_t>()(v.AsUint()) ^ 0x2c1b;
    case ValueKind::kFloat32:
    case ValueKind::kFloat64: {
      double d = v.AsFloat();
      return d == 0 ? 0x7f4a : std::hash<double>()(d);  // 0 and -0 are one key
    }
    default:
      // Null, lists and maps hash by kind alone. All list keys therefore collide and equality
      // tells them apart, which is correct but slow for many such keys.
      return static_cast<std::size_t>(v.Kind());
  }
}

std::size_t Map::KeyHash::operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }

bool Map::KeyEq::operator()(const Value& a, std::string_view b) const { return a.IsString() && a.AsString() == b; }

std::optional<std::size_t> Map::IndexOf(std::string_view key) const {
  // An empty index means that the map is still small and the scan below covers all of it.
  if (!index_.empty()) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (KeyEq()(entries_[i].first, key)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Map::IndexOfKey(const Value& key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return i;
  }
  return std::nullopt;
}

// The pointer leads into the entry vector, so a later Set that adds a key may leave it dangling.
const Value* Map::Find(std::string_view key) const {
  auto i = IndexOf(key);
  return i ? &entries_[*i].second : nullptr;
}

const Value* Map::FindKey(const Value& key) const {
  auto i = IndexOfKey(key);
  return i ? &entries_[*i].second : nullptr;
}

void Map::Set(Value key, Value value) {
  if (auto i = IndexOfKey(key)) {
    // The stored key and its position stay as they were, so the index needs no update.
    entries_[*i].second = std::move(value);
    return;
  }
  // The key is copied, not moved, because the index may take it below.
  entries_.emplace_back(key, std::move(value));
  // The index is either empty or covers every entry; lookups trust it alone once it has content,
  // so a partial one would hide keys.
  if (!index_.empty()) {
    index_.emplace(std::move(key), entries_.size() - 1);
  } else if (entries_.size() >= kIndexFrom) {
    // Reaching the threshold indexes all earlier entries at once, including the one just added.
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
}

namespace {

void WriteQuoted(std::ostream& out, std::string_view s) {
  out << '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out << fmt::format("\\u{:04x}", static_cast<int>(c));
    } else {
      out << c;
    }
  }
  out << '"';
}

void WriteScalar(std::ostream& out, const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
      out << "null";
      return;
    case ValueKind::kBool:
      out << (v.AsBool() ? "true" : "false");
      return;
    case ValueKind::kInt:
      out << v.AsInt();
      return;
    case ValueKind::kUint:
      // The suffixes keep kinds apart in the text: 5 is an int64 and 5u a uint64, and the f below
      // marks a float32.
      out << v.AsUint() << 'u';
      return;
    case ValueKind::kFloat32:
      out << FormatReal(v.AsFloat(), 32) << 'f';
      return;
    case ValueKind::kFloat64:
      out << FormatReal(v.AsFloat(), 64);
      return;
    case ValueKind::kString:
      WriteQuoted(out, v.AsString());
      return;
    case ValueKind::kList:
    case ValueKind::kMap:
      // WriteOrOpen handles containers itself and never passes them here.
      return;
  }
}

// A list or map being written, and the index of its next element.
struct Open {
  // Borrowed from the tree being written, which must outlive the walk.
  const Value* value;
  std::size_t next;
};

// Writes a scalar at once; opens a list or map on the stack.
void WriteOrOpen(std::ostream& out, const Value& v, std::vector<Open>& stack) {
  if (v.IsList()) {
    out << '[';
    stack.push_back({&v, 0});
  } else if (v.IsMap()) {
    out << '{';
    stack.push_back({&v, 0});
  } else {
    WriteScalar(out, v);
  }
}

void WriteText(std::ostream& out, const Value& root) {
  // For [1, [2]] the loop writes "[", "1", then ", [", "2", and closes the inner and outer lists
  // in two further passes.
  std::vector<Open> stack;
  WriteOrOpen(out, root, stack);
  while (!stack.empty()) {
    Open& top = stack.back();
    // Refers to the tree and not to the stack, so it stays valid when the stack grows.
    const Value& v = *top.value;
    const std::size_t size = v.IsList() ? v.AsList().size() : v.AsMap().size();
    if (top.next == size) {
      out << (v.IsList() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    // The position advances before the child is opened, so the walk resumes after that child once
    // it is closed.
    const std::size_t i = top.next++;
    if (i > 0) out << ", ";
    if (v.IsList()) {
      WriteOrOpen(out, v.AsList()[i], stack);  // may move `top`: not used after this
    } else {
      const Map::Entry& e = v.AsMap()[i];
      // Keys are scalars in every tree the readers build; a list or map key is written
      // through a walk of its own.
      WriteText(out, e.first);
      out << ": ";
      WriteOrOpen(out, e.second, stack);
    }
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Value& v) {
  WriteText(out, v);
  return out;
}

// Entry order is ignored, as in ShallowEqual; each pair of values is compared by the walk above.
bool operator==(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* other = b.FindKey(k);
    if (other == nullptr || !(*other == v)) return false;
  }
  return true;
}

}  // namespace zelk::structure
