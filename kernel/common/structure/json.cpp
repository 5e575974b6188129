// JSON documents to value trees.
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/common/structure/value.h"

namespace zelk::structure {

namespace {

// Both readers fail through this one message, so FromJson and ParseJson report the same limit in
// the same words.
Error TooDeep() { return Errorf("json: document nests too deeply (nesting deeper than {} levels)", kMaxDepth); }

// A template because nlohmann::json and ordered_json are separate types that share one value_t
// enum, so a single switch serves both. It recurses once per level, which the depth check bounds.
template <class Json>
Result<Value> JsonToValue(const Json& j, int depth) {
  // Only containers are refused. The root has depth 0, so kMaxDepth nested lists pass and a scalar
  // inside the innermost one is still read.
  if (depth >= kMaxDepth && (j.is_array() || j.is_object())) return Fail(TooDeep());
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.template get<std::uint64_t>();
      // Unsigned numbers that fit are stored as int64, so the kind depends on size and not on how
      // the library tagged the number: 9223372036854775807 becomes an int64 and
      // 9223372036854775808 stays a uint64.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(u);
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: {
      const auto& bin = j.get_binary();
      return Value(std::string(bin.begin(), bin.end()));
    }
    case nlohmann::json::value_t::array: {
      List list;
      list.reserve(j.size());
      for (const auto& e : j) {
        auto v = JsonToValue(e, depth + 1);
        // The first failing element abandons the half-built list and passes its error up
        // unchanged.
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      Map map;
      for (const auto& [k, e] : j.items()) {
        auto v = JsonToValue(e, depth + 1);
        if (!v) return v;
        map.Set(Value(k), std::move(*v));
      }
      return Value(std::move(map));
    }
    case nlohmann::json::value_t::discarded:
      break;
  }
  // Only a discarded value gets here, since every other case returns.
  return Failf("json: value of type {} cannot be read", j.type_name());
}

// Builds the tree straight from the parser's events, without a document in between, and stops
// the parser at the first list or map that would nest too deeply.
class JsonBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Set when the outermost value is complete, which can happen before the parser finds trailing
  // text.
  std::optional<Value> root;
  // Set only for excessive nesting; plain syntax errors leave it empty.
  std::optional<Error> error;

  bool null() override { return Place(Value()); }
  bool boolean(bool b) override { return Place(Value(b)); }
  bool number_integer(number_integer_t i) override { return Place(Value(i)); }
  bool number_unsigned(number_unsigned_t u) override {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Place(Value(static_cast<std::int64_t>(u)));
    }
    return Place(Value(u));
  }
  bool number_float(number_float_t f, const string_t&) override { return Place(Value(f)); }
  bool string(string_t& s) override { return Place(Value(std::move(s))); }
  bool binary(binary_t& b) override { return Place(Value(std::string(b.begin(), b.end()))); }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& k) override {
    // The key waits in its own frame until its value is placed. In {"a":{"b":1}} the outer frame
    // keeps "a" while the inner one handles "b".
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  // Returning false stops the parse; the parser's own message is dropped and ParseJson reports a
  // general one.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

 private:
  struct Frame {
    bool is_map;
    List list;
    Map map;
    std::string key;
  };

  bool Open(bool is_map) {
    // The stack holds the containers still open, so its size is the depth of the new one. This
    // gives the same limit as JsonToValue.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error = TooDeep();
      return false;
    }
    stack_.push_back(Frame{is_map, {}, {}, {}});
    return true;
  }

  bool Close() {
    // The frame must leave the stack before Place runs, so that Place sees the parent on top, or
    // an empty stack for the root.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Place(f.is_map ? Value(std::move(f.map)) : Value(std::move(f.list)));
  }

  bool Place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.is_map) {
      // For {"a":1,"b":2,"a":3} the result is a: 3, then b: 2.
      f.map.Set(Value(std::move(f.key)), std::move(v));  // a repeated key keeps its place
    } else {
      f.list.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
};

}  // namespace

Result<Value> FromJson(const nlohmann::json& json) { return JsonToValue(json, 0); }
Result<Value> FromJson(const nlohmann::ordered_json& json) { return JsonToValue(json, 0); }

Result<Value> ParseJson(std::string_view text) {
  JsonBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text, &builder);
  // Checked before ok, because stopping in Open also makes sax_parse return false and the depth
  // error would be lost behind the general one.
  if (builder.error) return Fail(std::move(*builder.error));
  // A root alone is no proof of success: "1 2" places 1 as the root and then fails on the rest.
  if (!ok || !builder.root) return Failf("json: invalid document");
  return std::move(*builder.root);
}

}  // namespace zelk::structure
