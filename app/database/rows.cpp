/*
 * Turns the current row of a statement into a model, column by column. The small readers at the
 * top decide what NULL means: an empty optional for nullable columns, a DecodeFailure for required
 * ones. Columns holding encoded text go through their converters afterwards, and a failed
 * conversion is rethrown with the column's name. The readers never step the statement; ReadAll or
 * the caller does that.
 */
#include "app/database/rows.h"

#include <SQLiteCpp/Statement.h>

#include "app/common/utils/shown_value.h"
#include "app/compute/sql_converters.h"
#include "app/database/sql_value.h"

namespace zelk::app::db {
namespace {

// Bridges the two error styles: converters return a Result, while row readers throw. The column
// name goes in front of the message because the converter does not know which column it was given.
template <class T>
T Decoded(ui::Result<T> r, const char* column) {
  if (!r) throw DecodeFailure(std::string(column) + ": " + r.error().Message());
  return std::move(*r);
}

// Keeps three states apart: NULL stays unset, 0 is false and any other number is true.
std::optional<bool> OptionalBool(SQLite::Statement& row, const char* column) {
  auto v = OptionalInt(row, column);
  if (!v) return std::nullopt;
  return *v != 0;
}

}  // namespace

std::optional<int64_t> OptionalInt(SQLite::Statement& row, const char* column) {
  // A name that is not among the result columns makes getColumn throw, so nullopt stands for a
  // NULL value and not for a misspelt or unselected column.
  auto c = row.getColumn(column);
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

int64_t RequiredInt(SQLite::Statement& row, const char* column) {
  auto v = OptionalInt(row, column);
  if (!v) throw DecodeFailure(std::string("NULL in the NOT NULL column ") + column);
  return *v;
}

std::optional<std::string> OptionalText(SQLite::Statement& row, const char* column) {
  auto c = row.getColumn(column);
  // NULL and empty text stay different: the first gives nullopt, the second an empty string.
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

std::string RequiredText(SQLite::Statement& row, const char* column) {
  auto v = OptionalText(row, column);
  if (!v) throw DecodeFailure(std::string("NULL in the NOT NULL column ") + column);
  return std::move(*v);
}

Profile ReadProfile(SQLite::Statement& row) {
  Profile p;
  p.id = RequiredInt(row, "id");
  p.label = RequiredText(row, "label");
  p.currentGroupName = OptionalText(row, "current_group_name");
  p.url = RequiredText(row, "url");
  // With NULL in the column the model keeps its default date.
  if (auto s = OptionalInt(row, "last_update_date")) p.lastUpdateDate = MillisOfStored(*s);
  std::string overwrite = RequiredText(row, "overwrite_type");
  auto type = FromName<OverwriteType>(overwrite);
  // An unknown name fails the whole row instead of falling back to some type; ShownValue prepares
  // the stored text for the message.
  if (!type) throw DecodeFailure("overwrite_type: unknown value " + ui::ShownValue(overwrite));
  p.overwriteType = *type;
  p.scriptId = OptionalInt(row, "script_id");
  p.matchTarget = OptionalText(row, "match_target");
  p.autoUpdateDuration = std::chrono::milliseconds(RequiredInt(row, "auto_update_duration_millis"));
  p.subscriptionInfo =
      Decoded(subscriptionInfoConverter.fromSql(OptionalText(row, "subscription_info")), "subscription_info");
  p.autoUpdate = RequiredInt(row, "auto_update") != 0;
  p.selectedMap = Decoded(stringMapConverter.fromSql(RequiredText(row, "selected_map")), "selected_map");
  p.unfoldSet = Decoded(stringSetConverter.fromSql(RequiredText(row, "unfold_set")), "unfold_set");
  // A profile's order is an integer position, unlike the text keys of links and proxy groups.
  p.order = OptionalInt(row, "order");
  return p;
}

Script ReadScript(SQLite::Statement& row) {
  Script s;
  s.id = RequiredInt(row, "id");
  s.label = RequiredText(row, "label");
  s.lastUpdateTime = MillisOfStored(RequiredInt(row, "last_update_time"));
  return s;
}

// The order is passed in because it belongs to the link, not to the rule: the same rule can be
// read through two links with different keys.
Rule ReadRule(SQLite::Statement& row, std::optional<std::string> order) {
  Rule r;
  r.id = RequiredInt(row, "id");
  // This converter returns the action directly, without a Result, so there is nothing for Decoded
  // to unwrap.
  r.ruleAction = ruleActionConverter.fromSql(RequiredText(row, "rule_action"));
  r.content = OptionalText(row, "content");
  r.ruleTarget = OptionalText(row, "rule_target");
  r.ruleProvider = OptionalText(row, "rule_provider");
  r.subRule = OptionalText(row, "sub_rule");
  r.noResolve = RequiredInt(row, "no_resolve") != 0;
  r.src = RequiredInt(row, "src") != 0;
  r.order = std::move(order);
  return r;
}

// Needs the columns under their plain names, as a SELECT * on the link table gives them.
ProfileRuleLink ReadLink(SQLite::Statement& row) {
  ProfileRuleLink l;
  l.profileId = OptionalInt(row, "profile_id");
  l.ruleId = RequiredInt(row, "rule_id");
  l.scene = ruleSceneConverter.fromSql(OptionalText(row, "scene"));
  l.order = OptionalText(row, "order");
  return l;
}

ProxyGroup ReadProxyGroup(SQLite::Statement& row) {
  ProxyGroup g;
  g.id = RequiredInt(row, "id");
  g.profileId = OptionalInt(row, "profile_id");
  g.name = RequiredText(row, "name");
  g.type = Decoded(ParseGroupType(RequiredText(row, "type")), "type");
  // The two lists may be NULL, so they are read as optional text, but text of the wrong shape
  // still fails the row.
  g.proxies = Decoded(NullableFromSql(stringListConverter, OptionalText(row, "proxies")), "proxies");
  g.use = Decoded(NullableFromSql(stringListConverter, OptionalText(row, "use")), "use");
  g.url = OptionalText(row, "url");
  g.interval = OptionalInt(row, "interval");
  g.timeout = OptionalInt(row, "timeout");
  g.maxFailedTimes = OptionalInt(row, "max_failed_times");
  g.lazy = OptionalBool(row, "lazy");
  g.disableUDP = OptionalBool(row, "disable_u_d_p");
  g.filter = OptionalText(row, "filter");
  g.excludeFilter = OptionalText(row, "exclude_filter");
  g.excludeType = OptionalText(row, "exclude_type");
  g.expectedStatus = OptionalText(row, "expected_status");
  g.includeAll = OptionalBool(row, "include_all");
  g.includeAllProxies = OptionalBool(row, "include_all_proxies");
  g.includeAllProviders = OptionalBool(row, "include_all_providers");
  g.hidden = OptionalBool(row, "hidden");
  g.icon = OptionalText(row, "icon");
  g.order = OptionalText(row, "order");
  return g;
}

}  // namespace zelk::app::db
