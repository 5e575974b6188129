// YAML documents to value trees: scalar resolution, merge keys, anchors and aliases.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/node/impl.h>
#include <yaml-cpp/node/iterator.h>
#include <yaml-cpp/node/node.h>
#include <yaml-cpp/parser.h>

#include "kernel/common/structure/scalar.h"
#include "kernel/common/structure/value.h"

namespace zelk::structure {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool IsYamlFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::optional<double> YamlSpecialFloat(std::string_view s) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return kInf;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -kInf;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

std::optional<Value> YamlNumber(std::string_view s) {
  if (auto i = ParseIntText(s, 64, true)) return Value(static_cast<std::int64_t>(*i));
  if (auto u = ParseIntText(s, 64, false)) return Value(*u);
  if (auto f = YamlSpecialFloat(s)) return Value(*f);
  if (IsYamlFloat(s)) {
    if (auto f = ParseRealText(s, 64)) return Value(*f);
    // Beyond the range of a real: kept as text, like any other scalar that is not a number.
  }
  return std::nullopt;
}

// A scalar with its tag: "?" for plain, "!" for quoted (non-specific), or a resolved tag.
Result<Value> ResolveTagged(const std::string& tag, const std::string& text,
                            const YAML::Mark& mark) {
  if (tag == "?" || tag.empty()) return ResolveYamlScalar(text);
  if (tag == "!") return Value(text);
  if (tag.starts_with(kTagPrefix)) {
    std::string_view t = std::string_view(tag).substr(kTagPrefix.size());
    auto bad = [&] {
      return Failf("yaml: line {}: cannot decode !!{} `{}`", mark.line + 1, t, text);
    };
    if (t == "str") return Value(text);
    if (t == "null") return Value();
    if (t == "bool") {
      Value v = ResolveYamlScalar(text);
      if (!v.IsBool()) return bad();
      return v;
    }
    if (t == "int") {
      auto v = YamlNumber(text);
      if (!v || !(v->IsInt() || v->IsUint())) return bad();
      return *v;
    }
    if (t == "float") {
      auto v = YamlNumber(text);
      if (!v) return bad();
      if (v->IsInt()) return Value(static_cast<double>(v->AsInt()));
      if (v->IsUint()) return Value(static_cast<double>(v->AsUint()));
      return *v;
    }
    if (t == "binary") {
      std::string compact;
      for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
      }
      auto bytes = DecodeBase64(compact);
      if (!bytes) return bad();
      return Value(std::move(*bytes));
    }
  }
  // Other tags carry no meaning for configuration documents: read the scalar as if plain.
  return ResolveYamlScalar(text);
}

Error YamlError(const YAML::Mark& mark, std::string_view what) {
  if (mark.is_null()) return Errorf("yaml: {}", what);
  return Errorf("yaml: line {}: {}", mark.line + 1, what);
}

std::string KeyForMessage(const Value& key) {
  switch (key.Kind()) {
    case ValueKind::kString: return key.AsString();
    case ValueKind::kInt: return std::to_string(key.AsInt());
    case ValueKind::kUint: return std::to_string(key.AsUint());
    case ValueKind::kBool: return key.AsBool() ? "true" : "false";
    case ValueKind::kNull: return "null";
    default: return FormatReal(key.AsFloat(), 64);
  }
}

// Builds one mapping: rejects duplicate keys and applies merge keys, whose entries never replace
// keys given in the mapping itself nor those of an earlier merged mapping.
class MapBuilder {
 public:
  Result<void> Add(Value key, Value value, bool merge_key, const YAML::Mark& mark) {
    if (key.IsList() || key.IsMap()) return Fail(YamlError(mark, "invalid map key"));
    // A NaN key never equals itself, so it could never be found again: refuse it.
    if (key.IsFloat() && std::isnan(key.AsFloat())) return Fail(YamlError(mark, "invalid map key"));
    if (merge_key) return Merge(value, mark);
    if (auto i = map_.IndexOfKey(key); i && *i < explicit_.size() && explicit_[*i]) {
      return Fail(YamlError(mark, fmt::format("mapping key \"{}\" already defined at line {}",
                                              KeyForMessage(key), lines_[*i] + 1)));
    }
    map_.Set(key, std::move(value));
    std::size_t i = *map_.IndexOfKey(key);
    if (i >= explicit_.size()) {
      explicit_.resize(i + 1, false);
      lines_.resize(i + 1, 0);
    }
    explicit_[i] = true;
    lines_[i] = mark.line;
    return {};
  }

  Value Finish() { return Value(std::move(map_)); }

 private:
  Result<void> Merge(const Value& source, const YAML::Mark& mark) {
    auto merge_one = [&](const Value& m) {
      for (const auto& [k, v] : m.AsMap()) {
        if (!map_.IndexOfKey(k)) map_.Set(k, v);
      }
    };
    if (source.IsMap()) {
      merge_one(source);
      return {};
    }
    if (source.IsList()) {
      for (const Value& m : source.AsList()) {
        if (!m.IsMap()) {
          return Fail(YamlError(mark, "map merge requires map or sequence of maps as the value"));
        }
      }
      for (const Value& m : source.AsList()) merge_one(m);
      return {};
    }
    return Fail(YamlError(mark, "map merge requires map or sequence of maps as the value"));
  }

  Map map_;
  std::vector<bool> explicit_;
  std::vector<int> lines_;
};

Error TooDeep(const YAML::Mark& mark) {
  return YamlError(mark, fmt::format("document nests too deeply (nesting deeper than {} levels)",
                                     kMaxDepth));
}

// Turns parser events into a tree. Aliases share the anchored value; the count of nodes as if
// every alias were expanded is bounded, and so is the nesting depth counted through aliases (an
// alias of a deep collection placed deep down makes the tree deeper than the text looks).
class EventBuilder : public YAML::EventHandler {
 public:
  struct Abort {
    Error error;
  };

  std::optional<Value> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Emit(Value(), {1, 0}, false, anchor, mark);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Abort{YamlError(mark, "anchor refers to a node that contains it")};
    Emit(it->second.first, it->second.second, false, YAML::NullAnchor, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto v = ResolveTagged(tag, value, mark);
    if (!v) throw Abort{v.error()};
    Emit(std::move(*v), {1, 0}, tag == "?" && value == "<<", anchor, mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(false, anchor, mark);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(true, anchor, mark);
  }
  void OnMapEnd() override { Close(); }

 private:
  // What a value weighs: its node count as if every alias were expanded, and how many levels
  // of lists and maps it holds (0 for a scalar).
  struct Weight {
    std::size_t size = 1;
    std::size_t levels = 0;
  };

  struct Frame {
    bool is_map = false;
    YAML::anchor_t anchor = YAML::NullAnchor;
    YAML::Mark mark;
    Weight weight{1, 1};
    List list;
    MapBuilder map;
    std::optional<Value> key;
    bool key_is_merge = false;
    YAML::Mark key_mark;
  };

  void Open(bool is_map, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) throw Abort{TooDeep(mark)};
    Count(1, mark);
    Frame f;
    f.is_map = is_map;
    f.anchor = anchor;
    f.mark = mark;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v = f.is_map ? f.map.Finish() : Value(std::move(f.list));
    Place(std::move(v), f.weight, false, f.anchor, f.mark);
  }

  void Count(std::size_t n, const YAML::Mark& mark) {
    total_ += n;
    if (total_ > kMaxYamlNodes) {
      throw Abort{YamlError(mark, "document expands to too many nodes (excessive aliasing)")};
    }
  }

  void Emit(Value v, Weight w, bool merge_key, YAML::anchor_t anchor, const YAML::Mark& mark) {
    Count(w.size, mark);
    // The open collections plus the levels that the value brings; only an alias can bring
    // more than Open allows.
    if (stack_.size() + w.levels > static_cast<std::size_t>(kMaxDepth)) throw Abort{TooDeep(mark)};
    Place(std::move(v), w, merge_key, anchor, mark);
  }

  void Place(Value v, Weight w, bool merge_key, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {v, w};
    if (stack_.empty()) {
      if (!root) root = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    f.weight.size += w.size;
    f.weight.levels = std::max(f.weight.levels, w.levels + 1);
    if (!f.is_map) {
      f.list.push_back(std::move(v));
      return;
    }
    if (!f.key) {
      f.key = std::move(v);
      f.key_is_merge = merge_key;
      f.key_mark = mark;
      return;
    }
    Value key = std::move(*f.key);
    f.key.reset();
    if (auto r = f.map.Add(std::move(key), std::move(v), f.key_is_merge, f.key_mark); !r) {
      throw Abort{r.error()};
    }
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, std::pair<Value, Weight>> anchors_;
  std::size_t total_ = 0;
};

// Node trees from yaml-cpp may contain an alias to an enclosing node (a cycle) and share aliased
// nodes; depth and expanded size are bounded instead.
class NodeConverter {
 public:
  explicit NodeConverter(std::size_t max_nodes) : max_nodes_(max_nodes) {}

  Result<Value> Convert(const YAML::Node& node, int depth) {
    if (depth >= kMaxDepth && (node.IsSequence() || node.IsMap())) return Fail(TooDeep(node.Mark()));
    if (++total_ > max_nodes_) {
      return Fail(YamlError(node.Mark(), "document expands to too many nodes (excessive aliasing)"));
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return Value();
      case YAML::NodeType::Scalar: return ResolveTagged(node.Tag(), node.Scalar(), node.Mark());
      case YAML::NodeType::Sequence: {
        List list;
        list.reserve(node.size());
        for (const YAML::Node& e : node) {
          auto v = Convert(e, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return Value(std::move(list));
      }
      case YAML::NodeType::Map: {
        MapBuilder map;
        for (const auto& kv : node) {
          auto k = Convert(kv.first, depth + 1);
          if (!k) return k;
          auto v = Convert(kv.second, depth + 1);
          if (!v) return v;
          bool merge = kv.first.IsScalar() && kv.first.Tag() == "?" && kv.first.Scalar() == "<<";
          if (auto r = map.Add(std::move(*k), std::move(*v), merge, kv.first.Mark()); !r) {
            return Fail(r.error());
          }
        }
        return map.Finish();
      }
    }
    return Value();
  }

 private:
  std::size_t max_nodes_;
  std::size_t total_ = 0;
};

}  // namespace

Value ResolveYamlScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  char c = s[0];
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
    if (auto v = YamlNumber(s)) return *v;
  }
  return Value(s);
}

Result<Value> ParseYaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  EventBuilder builder;
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const EventBuilder::Abort& a) {
    return Fail(a.error);
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own guard, a little below kMaxDepth, names no reason of its own.
    return Fail(TooDeep(e.mark));
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.what());
  } catch (const std::exception& e) {
    return Failf("yaml: {}", e.what());
  }
  return builder.root.value_or(Value());
}

Result<Value> FromYaml(const YAML::Node& node, std::size_t max_nodes) {
  try {
    return NodeConverter(max_nodes).Convert(node, 0);
  } catch (const std::exception& e) {
    return Failf("yaml: {}", e.what());
  }
}

}  // namespace zelk::structure
