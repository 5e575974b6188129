/*
 * Turns JSON text into a sequence of top-level members, and JSON values into escaped text. The
 * parser drives ObjectStream through its event handlers, where the nesting depth decides whether a
 * value goes to the callback or into the tree being built. A handler that returns false stops the
 * parse and leaves the reason in error_, which StreamObject returns to its caller. Members
 * delivered before a failure are not taken back.
 */
#include "kernel/common/orderedmap/orderedmap.h"

#include <optional>

namespace zelk::orderedmap::detail {

std::string HtmlSafeDump(const nlohmann::json& j) {
  // ASCII-only output is off, so the separators matched below arrive as raw UTF-8 bytes; the
  // replace handler keeps invalid UTF-8 from throwing.
  const std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // In JSON these three characters occur only inside strings, so swapping the byte for an escape
    // leaves the parsed value unchanged.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The loop's own increment skips the third byte of the sequence.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

int YamlKindNumber(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return 2;
    case YAML::NodeType::Map:
      return 4;
    case YAML::NodeType::Scalar:
    case YAML::NodeType::Null:
      return 8;
    case YAML::NodeType::Undefined:
      return 0;
  }
  return 0;
}

namespace {

using json = nlohmann::json;

// Follows the token stream of one JSON object: top-level members are handed out as soon as
// their value is complete, nested values are built into a json tree first.
class ObjectStream final : public nlohmann::json_sax<json> {
 public:
  explicit ObjectStream(const std::function<Result<void>(std::string, json)>& on_entry) : on_entry_(on_entry) {}

  bool null() override { return Scalar(json(nullptr)); }
  bool boolean(bool v) override { return Scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return Scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(json(v)); }
  bool string(string_t& v) override { return Scalar(json(std::move(v))); }
  bool binary(binary_t& v) override { return Scalar(json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& k) override {
    // One nested key is enough for any depth: Add uses it as soon as its value starts, before an
    // inner key can overwrite it.
    if (depth_ == 1) {
      key_ = std::move(k);
    } else {
      nested_key_ = std::move(k);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = Error(e.what(), ErrorKind::kInvalidArgument);
    return false;
  }

  bool Started() const { return started_; }
  bool Ended() const { return ended_; }
  const std::optional<Error>& Err() const { return error_; }

 private:
  bool NotAnObject() {
    error_ = Error("expect JSON object open with '{'", ErrorKind::kInvalidArgument);
    return false;
  }

  bool Emit(json value) {
    auto r = on_entry_(std::move(key_), std::move(value));
    if (!r) {
      error_ = std::move(r.error());
      return false;
    }
    return true;
  }

  // Returns the stored value's address for stack_. It stays valid while that value is open,
  // because its parent gets no further elements until it closes.
  json* Add(json value) {
    json& parent = *stack_.back();
    if (parent.is_object()) {
      json& slot = parent[nested_key_];
      slot = std::move(value);
      return &slot;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }

  bool Scalar(json value) {
    if (depth_ == 0) return NotAnObject();
    if (depth_ == 1) return Emit(std::move(value));
    Add(std::move(value));
    return true;
  }

  // For {"a":{"b":[1]}} the depth goes 1, 2, 3: the outer object is only counted, a's object
  // becomes building_, and b's array is added inside it. Closing back to depth 1 emits a.
  bool Open(json container) {
    if (depth_ == 0) {
      if (!container.is_object()) return NotAnObject();
      started_ = true;
    } else if (depth_ == 1) {
      building_ = std::move(container);
      stack_.assign(1, &building_);
    } else {
      stack_.push_back(Add(std::move(container)));
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    // The outermost object was never pushed, so this returns before the pop.
    if (depth_ == 0) {
      ended_ = true;
      return true;
    }
    stack_.pop_back();
    if (depth_ == 1) return Emit(std::move(building_));
    return true;
  }

  // Held by reference, so the callable must outlive the stream.
  const std::function<Result<void>(std::string, json)>& on_entry_;
  int depth_ = 0;
  bool started_ = false;
  bool ended_ = false;
  std::string key_;
  std::string nested_key_;
  json building_;
  // Open containers below the top level, innermost last.
  std::vector<json*> stack_;
  std::optional<Error> error_;
};

}  // namespace

Result<void> StreamObject(std::string_view text,
                          const std::function<Result<void>(std::string, nlohmann::json)>& on_entry) {
  ObjectStream stream(on_entry);
  const bool ok = json::sax_parse(text.begin(), text.end(), &stream);
  // Checked first, since a callback's error also makes the parse return false and would otherwise
  // be hidden by the general message.
  if (stream.Err()) return Fail(*stream.Err());
  if (!ok || !stream.Started()) return Fail(Error("expect JSON object open with '{'"));
  if (!stream.Ended()) return Fail(Error("expect JSON object close with '}'"));
  return {};
}

}  // namespace zelk::orderedmap::detail
