// The loosely typed value tree that configuration documents are read into once, and that the
// option decoder reads option records from: null, booleans, signed and unsigned integers, reals,
// texts, lists and maps whose keys keep their insertion order.
//
// A Value is an immutable handle: copying one copies a pointer, and nested lists and maps are
// shared, never changed after they were built. Trees therefore cannot contain cycles.
//
// Trees built by hand may nest without bound, so destruction, comparison and printing walk
// them with an explicit stack, never by recursion. The readers refuse documents that nest
// deeper than kMaxDepth, which keeps recursive walks over what they built (the decoder's) short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kernel/common/errors/error.h"

namespace YAML {
class Node;
}

namespace zelk::structure {

class Value;
class Map;
using List = std::vector<Value>;

// In the order of Value's alternatives.
enum class ValueKind : std::uint8_t {
  kNull,
  kBool,
  kInt,
  kUint,
  kFloat32,
  kFloat64,
  kString,
  kList,
  kMap,
};

std::string_view KindName(ValueKind kind);

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T i)
  noexcept {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(float f) noexcept : v_(f) {}
  Value(double f) noexcept : v_(f) {}
  Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(List list) : v_(std::make_shared<List>(std::move(list))) {}
  Value(Map map);

  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  // A moved-from value is null. Out of line (value.cpp): exchanging the variant costs each unit
  // that includes this header a noticeable part of its compile.
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (IsList() || IsMap()) DestroyTree();
  }

  ValueKind Kind() const { return static_cast<ValueKind>(v_.index()); }
  std::string_view KindName() const { return structure::KindName(Kind()); }

  bool IsNull() const { return Kind() == ValueKind::kNull; }
  bool IsBool() const { return Kind() == ValueKind::kBool; }
  bool IsInt() const { return Kind() == ValueKind::kInt; }
  bool IsUint() const { return Kind() == ValueKind::kUint; }
  bool IsFloat() const { return Kind() == ValueKind::kFloat32 || Kind() == ValueKind::kFloat64; }
  bool IsString() const { return Kind() == ValueKind::kString; }
  bool IsList() const { return Kind() == ValueKind::kList; }
  bool IsMap() const { return Kind() == ValueKind::kMap; }

  // Each accessor gives the zero value (false, 0, empty) when the kind differs.
  bool AsBool() const;
  std::int64_t AsInt() const;
  std::uint64_t AsUint() const;
  double AsFloat() const;  // a 32-bit real widened
  const std::string& AsString() const;
  const List& AsList() const;
  const Map& AsMap() const;

  // The value under a text key of a map; nullptr when absent or when this is not a map.
  const Value* Find(std::string_view key) const;

  // Deep equality; map entries compare regardless of their order, NaN equals nothing.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Takes apart the lists and maps that only this value holds, deepest last, without
  // recursion.
  void DestroyTree() noexcept;
  // Moves out the children of a list or map that only this value holds into `out` and empties
  // it; children still shared elsewhere are simply released.
  void DetachChildren(std::vector<Value>& out) noexcept;

  // Lists and maps are not const objects so that the last holder may take them apart; nothing
  // changes them while they are shared.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, double, std::shared_ptr<const std::string>,
               std::shared_ptr<List>, std::shared_ptr<Map>>
      v_;
};

// Insertion-ordered map with keys of any scalar kind (configuration documents may have numeric or
// boolean keys). Setting an existing key replaces its value in place.
class Map {
 public:
  using Entry = std::pair<Value, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }

  // Lookups by a text key, and by a key of any kind.
  std::optional<std::size_t> IndexOf(std::string_view key) const;
  std::optional<std::size_t> IndexOfKey(const Value& key) const;
  const Value* Find(std::string_view key) const;
  const Value* FindKey(const Value& key) const;

  void Set(Value key, Value value);

  friend bool operator==(const Map& a, const Map& b);

 private:
  friend class Value;  // empties a map that it alone holds, see Value::DetachChildren
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Value& v) const;
    std::size_t operator()(std::string_view s) const;
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const Value& a, const Value& b) const { return a == b; }
    bool operator()(const Value& a, std::string_view b) const;
    bool operator()(std::string_view a, const Value& b) const { return (*this)(b, a); }
  };
  // Small maps, the common case, are searched linearly; larger ones get a hash index.
  static constexpr std::size_t kIndexFrom = 8;
  std::vector<Entry> entries_;
  std::unordered_map<Value, std::size_t, KeyHash, KeyEq> index_;
};

// A compact JSON-like text form for logs and test failures (unsigned integers end in "u").
std::ostream& operator<<(std::ostream& out, const Value& v);

inline Value::Value(Map map) : v_(std::make_shared<Map>(std::move(map))) {}

// Conversions from decoded documents. A document whose lists and maps nest deeper than
// kMaxDepth levels (counted through YAML aliases too) fails with "document nests too deeply",
// so a hostile document cannot exhaust the stack of whoever walks the tree.
inline constexpr int kMaxDepth = 512;
// A YAML document whose aliases would expand past this many nodes fails instead of being
// expanded ("billion laughs").
inline constexpr std::size_t kMaxYamlNodes = std::size_t{1} << 22;

// JSON numbers become signed integers when they fit, unsigned ones above that, reals otherwise.
Result<Value> FromJson(const nlohmann::json& json);
Result<Value> FromJson(const nlohmann::ordered_json& json);
// Parses JSON text keeping the order of object keys.
Result<Value> ParseJson(std::string_view text);

// Plain YAML scalars resolve like a YAML 1.1/1.2 reader of configuration files does: null ("",
// "~", null), booleans (true/false in three casings), integers (decimal, 0x, 0o, 0b, leading-0
// octal, "_" between digits; signed when they fit, else unsigned), reals (decimal with exponent,
// .inf, .nan), texts otherwise. Quoted scalars and !!str are texts. Merge keys ("<<") are applied.
// ParseYaml reads the first document (an empty stream is null) and shares aliased nodes;
// FromYaml converts a node tree that yaml-cpp already built; such a tree may repeat aliased
// nodes (and even contain an alias to an enclosing node), so it visits at most max_nodes nodes,
// about a microsecond each: prefer ParseYaml for documents from outside.
Result<Value> ParseYaml(std::string_view text);
Result<Value> FromYaml(const YAML::Node& node, std::size_t max_nodes = kMaxYamlNodes);

// The resolution of one plain YAML scalar, as above.
Value ResolveYamlScalar(std::string_view text);

}  // namespace zelk::structure
