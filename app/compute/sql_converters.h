// Column converters of the local database: the non-scalar values of its rows as column text
// and back. Each is a constant object with `toSql` and `fromSql`; a column text that does not
// have the expected shape fails the read.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/error/error.h"
#include "app/enum/enum.h"
#include "app/models/core.h"

namespace zelk::app {

// A JSON array of strings.
struct StringListConverter {
  std::string toSql(const std::vector<std::string>& value) const;
  ui::Result<std::vector<std::string>> fromSql(std::string_view text) const;
};

// A JSON array of strings in the set's order; repeated elements read back once.
struct StringSetConverter {
  std::string toSql(const std::set<std::string>& value) const;
  ui::Result<std::set<std::string>> fromSql(std::string_view text) const;
};

// A JSON object with string values.
struct StringMapConverter {
  std::string toSql(const std::map<std::string, std::string>& value) const;
  ui::Result<std::map<std::string, std::string>> fromSql(std::string_view text) const;
};

// The record's JSON object; NULL stays absent both ways.
struct SubscriptionInfoConverter {
  std::optional<std::string> toSql(const std::optional<SubscriptionInfo>& value) const;
  ui::Result<std::optional<SubscriptionInfo>> fromSql(const std::optional<std::string>& text) const;
};

// The value's name; reading also understands the forms older versions stored.
struct RuleActionConverter {
  std::string toSql(RuleAction value) const;
  RuleAction fromSql(const std::string& text) const;
};

// The value's name, or NULL.
struct RuleSceneConverter {
  std::optional<std::string> toSql(const std::optional<RuleScene>& value) const;
  std::optional<RuleScene> fromSql(const std::optional<std::string>& text) const;
};

inline constexpr StringListConverter stringListConverter{};
inline constexpr StringSetConverter stringSetConverter{};
inline constexpr StringMapConverter stringMapConverter{};
inline constexpr SubscriptionInfoConverter subscriptionInfoConverter{};
inline constexpr RuleActionConverter ruleActionConverter{};
inline constexpr RuleSceneConverter ruleSceneConverter{};

// A nullable column through a converter of non-null values: NULL is an absent value and an
// absent value is NULL (an absent list is not an empty one).
template <class Converter, class Value>
std::optional<std::string> NullableToSql(const Converter& converter, const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  return converter.toSql(*value);
}
template <class Converter>
auto NullableFromSql(const Converter& converter, const std::optional<std::string>& text)
    -> ui::Result<std::optional<typename decltype(converter.fromSql(std::string_view{}))::value_type>> {
  if (!text) return std::nullopt;
  auto value = converter.fromSql(*text);
  if (!value) return ui::Fail(value.error());
  return std::move(*value);
}

}  // namespace zelk::app
