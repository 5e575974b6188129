// A hash map that remembers the order in which keys were first inserted, with JSON and YAML
// forms that read entries in document order and write them back in that order. The DNS
// name-server policies are kept in one so that they apply in the order the user wrote them.
//
// Not safe for concurrent use: the configuration reader fills and walks it in one task.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "kernel/common/errors/error.h"

namespace zelk::orderedmap {

template <class K, class V, class Hash>
class OrderedMap;

// One entry, owned by its map. Next/Prev walk the insertion order (nullptr at the ends).
template <class K, class V>
class Pair {
 public:
  const K Key;
  V Value;

  Pair* Next() const { return next_; }
  Pair* Prev() const { return prev_; }

 private:
  template <class, class, class>
  friend class OrderedMap;
  Pair(K key, V value) : Key(std::move(key)), Value(std::move(value)) {}
  // The entry's place in the order; removal and moves need no search.
  Pair* prev_ = nullptr;
  Pair* next_ = nullptr;
};

// The error of the operations that require a present key: "missing key: <key>".
template <class K>
struct KeyNotFoundError {
  K MissingKey;

  std::string Message() const {
    if constexpr (fmt::is_formattable<K>::value) {
      return fmt::format("missing key: {}", MissingKey);
    } else {
      return "missing key: ?";
    }
  }
  zelk::Error ToError() const { return zelk::Error(Message(), ErrorKind::kNotFound); }
};

template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
 public:
  using PairType = Pair<K, V>;
  template <class T>
  using KeyResult = std::expected<T, KeyNotFoundError<K>>;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<std::pair<K, V>> init) { AddPairs(init); }
  OrderedMap(const OrderedMap& other) { CopyFrom(other); }
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      Clear();
      CopyFrom(other);
    }
    return *this;
  }
  OrderedMap(OrderedMap&& other) noexcept : pairs_(std::move(other.pairs_)), front_(other.front_), back_(other.back_) {
    other.pairs_.clear();
    other.front_ = other.back_ = nullptr;
  }
  OrderedMap& operator=(OrderedMap&& other) noexcept {
    if (this != &other) {
      pairs_ = std::move(other.pairs_);
      front_ = other.front_;
      back_ = other.back_;
      other.pairs_.clear();
      other.front_ = other.back_ = nullptr;
    }
    return *this;
  }

  // The value and whether the key was present (the zero value when not).
  std::pair<V, bool> Get(const K& key) const {
    if (const PairType* p = GetPair(key)) return {p->Value, true};
    return {V{}, false};
  }
  std::pair<V, bool> Load(const K& key) const { return Get(key); }
  V Value(const K& key) const { return Get(key).first; }

  PairType* GetPair(const K& key) const {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : it->second.get();
  }

  // A present key gets the new value and keeps its place; a new key becomes the newest entry.
  // Returns the previous value and whether the key was present.
  std::pair<V, bool> Set(const K& key, V value) {
    if (PairType* p = GetPair(key)) {
      V old = std::exchange(p->Value, std::move(value));
      return {std::move(old), true};
    }
    auto owned = std::unique_ptr<PairType>(new PairType(key, std::move(value)));
    PairType* p = owned.get();
    pairs_.emplace(key, std::move(owned));
    LinkBack(p);
    return {V{}, false};
  }
  std::pair<V, bool> Store(const K& key, V value) { return Set(key, std::move(value)); }

  void AddPairs(std::initializer_list<std::pair<K, V>> pairs) {
    for (const auto& [k, v] : pairs) Set(k, v);
  }
  template <class Range>
  void AddPairs(const Range& pairs) {
    for (const auto& [k, v] : pairs) Set(k, v);
  }

  // The removed value and whether the key was present.
  std::pair<V, bool> Delete(const K& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {V{}, false};
    Unlink(it->second.get());
    V old = std::move(it->second->Value);
    pairs_.erase(it);
    return {std::move(old), true};
  }

  size_t Len() const { return pairs_.size(); }
  PairType* Oldest() const { return front_; }
  PairType* Newest() const { return back_; }

  KeyResult<void> MoveToFront(const K& key) {
    PairType* p = GetPair(key);
    if (p == nullptr) return std::unexpected(KeyNotFoundError<K>{key});
    Unlink(p);
    LinkFront(p);
    return {};
  }
  KeyResult<void> MoveToBack(const K& key) {
    PairType* p = GetPair(key);
    if (p == nullptr) return std::unexpected(KeyNotFoundError<K>{key});
    Unlink(p);
    LinkBack(p);
    return {};
  }
  KeyResult<V> GetAndMoveToFront(const K& key) {
    if (auto r = MoveToFront(key); !r) return std::unexpected(r.error());
    return front_->Value;
  }
  KeyResult<V> GetAndMoveToBack(const K& key) {
    if (auto r = MoveToBack(key); !r) return std::unexpected(r.error());
    return back_->Value;
  }

  // Places key's entry directly before (after) mark's. The key is looked up first, then the
  // mark; the first missing one is named and nothing moves. The same key twice does nothing.
  KeyResult<void> MoveBefore(const K& key, const K& mark) {
    auto found = Find2(key, mark);
    if (!found) return std::unexpected(found.error());
    auto [p, m] = *found;
    if (p == m) return {};
    Unlink(p);
    p->prev_ = m->prev_;
    p->next_ = m;
    (m->prev_ ? m->prev_->next_ : front_) = p;
    m->prev_ = p;
    return {};
  }
  KeyResult<void> MoveAfter(const K& key, const K& mark) {
    auto found = Find2(key, mark);
    if (!found) return std::unexpected(found.error());
    auto [p, m] = *found;
    if (p == m) return {};
    Unlink(p);
    p->next_ = m->next_;
    p->prev_ = m;
    (m->next_ ? m->next_->prev_ : back_) = p;
    m->next_ = p;
    return {};
  }

  // Keys from oldest to newest.
  std::vector<K> Keys() const {
    std::vector<K> out;
    out.reserve(pairs_.size());
    for (const PairType* p = front_; p != nullptr; p = p->next_) out.push_back(p->Key);
    return out;
  }

  // ---- JSON ----

  // "{" key ":" value ... "}" from oldest to newest, HTML-safe; every key and value is followed
  // by a line break (white space to any reader).
  Result<std::string> MarshalJSON() const;
  // Adds the object's entries in document order to those already present. Entries read before
  // an error stay in the map.
  Result<void> UnmarshalJSON(std::string_view text);

  // ---- YAML ----

  YAML::Node MarshalYAML() const;
  // The node must be a mapping; entries are added in document order, a repeated key keeps its
  // first place and takes its last value.
  Result<void> UnmarshalYAML(const YAML::Node& node);

 private:
  void Clear() {
    pairs_.clear();
    front_ = back_ = nullptr;
  }
  void CopyFrom(const OrderedMap& other) {
    for (const PairType* p = other.front_; p != nullptr; p = p->next_) Set(p->Key, p->Value);
  }
  void Unlink(PairType* p) {
    (p->prev_ ? p->prev_->next_ : front_) = p->next_;
    (p->next_ ? p->next_->prev_ : back_) = p->prev_;
    p->prev_ = p->next_ = nullptr;
  }
  void LinkBack(PairType* p) {
    p->prev_ = back_;
    p->next_ = nullptr;
    (back_ ? back_->next_ : front_) = p;
    back_ = p;
  }
  void LinkFront(PairType* p) {
    p->next_ = front_;
    p->prev_ = nullptr;
    (front_ ? front_->prev_ : back_) = p;
    front_ = p;
  }
  KeyResult<std::pair<PairType*, PairType*>> Find2(const K& key, const K& mark) const {
    PairType* p = GetPair(key);
    if (p == nullptr) return std::unexpected(KeyNotFoundError<K>{key});
    PairType* m = GetPair(mark);
    if (m == nullptr) return std::unexpected(KeyNotFoundError<K>{mark});
    return std::pair{p, m};
  }

  std::unordered_map<K, std::unique_ptr<PairType>, Hash> pairs_;
  PairType* front_ = nullptr;  // oldest
  PairType* back_ = nullptr;   // newest
};

// An absent map (no map at all) has no entries and writes as null.
template <class K, class V, class H>
size_t Len(const OrderedMap<K, V, H>* m) {
  return m == nullptr ? 0 : m->Len();
}
template <class K, class V, class H>
Pair<K, V>* Oldest(const OrderedMap<K, V, H>* m) {
  return m == nullptr ? nullptr : m->Oldest();
}
template <class K, class V, class H>
Pair<K, V>* Newest(const OrderedMap<K, V, H>* m) {
  return m == nullptr ? nullptr : m->Newest();
}
template <class K, class V, class H>
Result<std::string> MarshalJSON(const OrderedMap<K, V, H>* m) {
  if (m == nullptr) return std::string("null");
  return m->MarshalJSON();
}
template <class K, class V, class H>
YAML::Node MarshalYAML(const OrderedMap<K, V, H>* m) {
  if (m == nullptr) return YAML::Node(YAML::NodeType::Null);
  return m->MarshalYAML();
}

namespace detail {

// JSON text of one value as the map writes it: compact, with <, >, & and the line and
// paragraph separators escaped; invalid UTF-8 becomes U+FFFD.
std::string HtmlSafeDump(const nlohmann::json& j);

// The numbers of the YAML node kinds named in errors: document 1, sequence 2, mapping 4,
// scalar 8, alias 16 (a null is a scalar; an undefined node 0).
int YamlKindNumber(const YAML::Node& node);

// Reads a JSON text as a stream and calls on_entry(key, value) for each top-level member in
// document order. on_entry returns an error to stop.
Result<void> StreamObject(std::string_view text,
                          const std::function<Result<void>(std::string, nlohmann::json)>& on_entry);

}  // namespace detail

template <class K, class V, class H>
Result<std::string> OrderedMap<K, V, H>::MarshalJSON() const {
  std::string out = "{";
  try {
    for (const PairType* p = front_; p != nullptr; p = p->next_) {
      if (p != front_) out += ',';
      nlohmann::json key = p->Key;
      if (!key.is_string()) key = key.dump();  // object keys are always strings in JSON
      nlohmann::json value = p->Value;
      out += detail::HtmlSafeDump(key);
      out += "\n:";
      out += detail::HtmlSafeDump(value);
      out += '\n';
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  out += '}';
  return out;
}

template <class K, class V, class H>
Result<void> OrderedMap<K, V, H>::UnmarshalJSON(std::string_view text) {
  return detail::StreamObject(text, [this](std::string key, nlohmann::json value) -> Result<void> {
    try {
      K k;
      if constexpr (std::is_convertible_v<std::string, K>) {
        k = K(std::move(key));
      } else {
        nlohmann::json::parse(key).get_to(k);
      }
      V v = Value(k);
      value.get_to(v);
      Set(k, std::move(v));
      return {};
    } catch (const std::exception& e) {
      return Fail(Error(e.what(), ErrorKind::kInvalidArgument));
    }
  });
}

template <class K, class V, class H>
YAML::Node OrderedMap<K, V, H>::MarshalYAML() const {
  YAML::Node node(YAML::NodeType::Map);
  for (const PairType* p = front_; p != nullptr; p = p->next_) node.force_insert(p->Key, p->Value);
  return node;
}

template <class K, class V, class H>
Result<void> OrderedMap<K, V, H>::UnmarshalYAML(const YAML::Node& node) {
  if (!node.IsMap()) {
    return Failf("pipeline must contain YAML mapping, has {}", detail::YamlKindNumber(node));
  }
  try {
    for (const auto& entry : node) {
      K key = entry.first.template as<K>();
      V value = entry.second.template as<V>();
      Set(key, std::move(value));
    }
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what(), ErrorKind::kInvalidArgument));
  }
  return {};
}

}  // namespace zelk::orderedmap

namespace YAML {
template <class K, class V, class H>
struct convert<zelk::orderedmap::OrderedMap<K, V, H>> {
  static Node encode(const zelk::orderedmap::OrderedMap<K, V, H>& m) { return m.MarshalYAML(); }
  static bool decode(const Node& node, zelk::orderedmap::OrderedMap<K, V, H>& m) {
    return m.UnmarshalYAML(node).has_value();
  }
};
}  // namespace YAML
