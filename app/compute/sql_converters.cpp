/*
 * Turns structured values into column text and back. Lists, sets, maps and the subscription record
 * go through JSON: writing ends in Compact, and reading starts in Parse and then checks the shape,
 * handing failures back as format errors that name the kind of value. Rule actions and scenes are
 * stored as plain names instead, and their readers return a value directly, with no error path.
 */
#include "app/compute/sql_converters.h"

#include "app/common/json/json_parse.h"
#include "app/common/json/json_reader.h"
#include "app/rules/rule_values.h"

namespace zelk::app {
namespace {

// Compact text; a text that is not valid UTF-8 is written with replacement characters
// rather than failing the whole row.
std::string Compact(const ui::Json& j) { return j.dump(-1, ' ', false, ui::Json::error_handler_t::replace); }

// A syntax error arrives as a discarded value and becomes an error here; `what` opens the message,
// so the reader can tell which kind of column failed.
ui::Result<ui::Json> Parse(std::string_view text, std::string_view what) {
  ui::Json j = ui::ParseJsonOrDiscarded(text);
  if (j.is_discarded()) return ui::Fail(ui::Error::Format(std::string(what) + ": not valid JSON"));
  return j;
}

// Calls add(text) for every element of a JSON array of strings.
template <class Add>
ui::Result<void> ReadStrings(std::string_view text, std::string_view what, Add&& add) {
  auto j = Parse(text, what);
  if (!j) return ui::Fail(j.error());
  if (!j->is_array()) return ui::Fail(ui::Error::Format(std::string(what) + ": expected a JSON array"));
  for (const auto& e : *j) {
    if (!e.is_string()) return ui::Fail(ui::Error::Format(std::string(what) + ": every element must be a string"));
    // Elements before a bad one have already been added when the error returns, so callers must
    // drop their container on failure, as both do below.
    add(e.get<std::string>());
  }
  return {};
}

template <class Range>
std::string StringArray(const Range& values) {
  // Starts as an array so that an empty range is written as "[]"; a default value would give
  // "null", which ReadStrings refuses.
  ui::Json a = ui::Json::array();
  for (const auto& v : values) a.push_back(v);
  return Compact(a);
}

}  // namespace

std::string StringListConverter::toSql(const std::vector<std::string>& value) const { return StringArray(value); }

ui::Result<std::vector<std::string>> StringListConverter::fromSql(std::string_view text) const {
  std::vector<std::string> out;
  auto r = ReadStrings(text, "string list", [&](std::string s) { out.push_back(std::move(s)); });
  if (!r) return ui::Fail(r.error());
  return out;
}

std::string StringSetConverter::toSql(const std::set<std::string>& value) const { return StringArray(value); }

ui::Result<std::set<std::string>> StringSetConverter::fromSql(std::string_view text) const {
  std::set<std::string> out;
  // Inserting merges repeats: ["b","a","b"] reads back as a and b.
  auto r = ReadStrings(text, "string set", [&](std::string s) { out.insert(std::move(s)); });
  if (!r) return ui::Fail(r.error());
  return out;
}

std::string StringMapConverter::toSql(const std::map<std::string, std::string>& value) const {
  // Starts as an object for the same reason: an empty map must be "{}" to pass the is_object check
  // on reading.
  ui::Json o = ui::Json::object();
  for (const auto& [k, v] : value) o[k] = v;
  return Compact(o);
}

ui::Result<std::map<std::string, std::string>> StringMapConverter::fromSql(std::string_view text) const {
  auto j = Parse(text, "string map");
  if (!j) return ui::Fail(j.error());
  if (!j->is_object()) return ui::Fail(ui::Error::Format("string map: expected a JSON object"));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j->items()) {
    // One bad value fails the whole map, and the message names its key.
    if (!v.is_string()) return ui::Fail(ui::Error::Format("string map: the value of " + k + " is not a string"));
    out[k] = v.get<std::string>();
  }
  return out;
}

std::optional<std::string> SubscriptionInfoConverter::toSql(const std::optional<SubscriptionInfo>& value) const {
  if (!value) return std::nullopt;
  return Compact(value->toJson());
}

ui::Result<std::optional<SubscriptionInfo>> SubscriptionInfoConverter::fromSql(
    const std::optional<std::string>& text) const {
  // SQL NULL is the absent record; a present text has to parse and satisfy fromJson.
  if (!text) return std::nullopt;
  auto j = Parse(*text, "subscription info");
  if (!j) return ui::Fail(j.error());
  auto info = SubscriptionInfo::fromJson(*j);
  if (!info) return ui::Fail(info.error());
  return std::optional<SubscriptionInfo>(std::move(*info));
}

std::string RuleActionConverter::toSql(RuleAction value) const { return std::string(Name(value)); }

// Only the action is taken from the parsed result; the rest of it is dropped.
RuleAction RuleActionConverter::fromSql(const std::string& text) const { return parseStoredRuleAction(text).action; }

std::optional<std::string> RuleSceneConverter::toSql(const std::optional<RuleScene>& value) const {
  if (!value) return std::nullopt;
  return std::string(Name(*value));
}

std::optional<RuleScene> RuleSceneConverter::fromSql(const std::optional<std::string>& text) const {
  return parseStoredRuleScene(text);
}

}  // namespace zelk::app
