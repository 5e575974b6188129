#include "app/common/json/json_parse.h"

#include <string>
#include <utility>
#include <vector>

namespace zelk::ui {
namespace {

// Builds the document from the parser's events (its public SAX interface), and stops at the
// first array or object one level too deep, before that level is built. Each value is put in
// place where it belongs: the arrays and objects still open are kept as pointers, innermost
// last, and none of them grows while a value inside it is still open, so the pointers stay
// valid. Texts and keys are moved out of the parser's buffer, which it allows.
class BoundedBuilder {
 public:
  BoundedBuilder(Json& root, size_t maxDepth) : root_(root), max_depth_(maxDepth) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool b) { return Put(b); }
  bool number_integer(Json::number_integer_t i) { return Put(i); }
  bool number_unsigned(Json::number_unsigned_t u) { return Put(u); }
  bool number_float(Json::number_float_t f, const Json::string_t&) { return Put(f); }
  bool string(Json::string_t& s) { return Put(std::move(s)); }
  bool binary(Json::binary_t& b) { return Put(std::move(b)); }
  bool start_object(std::size_t) { return Open(Json::value_t::object); }
  bool key(Json::string_t& k) {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::value_t::array); }
  bool end_array() { return Close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  bool too_deep() const { return too_deep_; }

 private:
  // The value at its place: the root, the next element of the open array, or the member whose
  // key came last.
  template <class Value>
  Json* Place(Value&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(v));
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<Value>(v));
      return &parent.back();
    }
    *member_ = Json(std::forward<Value>(v));
    return member_;
  }
  template <class Value>
  bool Put(Value&& v) {
    Place(std::forward<Value>(v));
    return true;
  }
  bool Open(Json::value_t kind) {
    if (open_.size() == max_depth_) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(Place(kind));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  size_t max_depth_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  bool too_deep_ = false;
};

}  // namespace

Result<Json> ParseJsonWithin(std::string_view text, size_t maxDepth) {
  Json root;
  BoundedBuilder builder(root, maxDepth);
  const bool parsed = Json::sax_parse(text, &builder);
  if (builder.too_deep()) {
    return Fail(Error::Format("JSON nests deeper than " + std::to_string(maxDepth) + " levels"));
  }
  if (!parsed) return Fail(Error::Format("invalid JSON"));
  return root;
}

Json ParseJsonOrDiscarded(std::string_view text) {
  auto parsed = ParseJsonWithin(text, kMaxJsonDepth);
  return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

}  // namespace zelk::ui
