#include "app/common/json/json_parse.h"

#include <string>
#include <utility>

namespace zelk::ui {
namespace {

// The parser's own document builder, stopped at the first array or object one level too deep.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  BoundedBuilder(Json& root, size_t maxDepth) : dom_(root, /*allow_exceptions_=*/false), max_depth_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(number_integer_t i) { return dom_.number_integer(i); }
  bool number_unsigned(number_unsigned_t u) { return dom_.number_unsigned(u); }
  bool number_float(number_float_t f, const string_t& s) { return dom_.number_float(f, s); }
  bool string(string_t& s) { return dom_.string(s); }
  bool binary(binary_t& b) { return dom_.binary(b); }
  bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool Deeper() {
    if (depth_ == max_depth_) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t max_depth_;
  size_t depth_ = 0;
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
