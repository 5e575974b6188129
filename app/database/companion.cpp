/*
 * Gathers the column values for one database write and turns the app's models into them. A
 * Companion keeps one optional slot per table column, in table order: an empty slot leaves the
 * column out of the write, while a slot holding SqlNull writes NULL. The ToCompanion functions
 * fill the slots by column name, converting each model value to its stored form. After that, check
 * lists what would stop the write and columnMap gives the columns that are present.
 */
#include "app/database/companion.h"

#include <chrono>
#include <stdexcept>

#include "app/compute/sql_converters.h"

namespace zelk::app::db {
namespace {

template <class T>
SqlValue Opt(const std::optional<T>& v) {
  if (!v) return SqlNull();
  // Must come before the integral test, since bool is an integral type too and would otherwise be
  // stored by that branch.
  if constexpr (std::is_same_v<T, bool>) {
    return SqlBool(*v);
  } else if constexpr (std::is_integral_v<T>) {
    // The braces reject narrowing, so an integer type that might not fit, such as an unsigned
    // 64-bit one, does not compile.
    return int64_t{*v};
  } else {
    return std::string(*v);
  }
}

SqlValue OptText(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlNull(); }

}  // namespace

Companion& Companion::set(std::string_view column, SqlValue value) {
  int i = table_->indexOf(column);
  if (i < 0) throw std::logic_error(std::string(table_->name) + " has no column " + std::string(column));
  // Setting a column again replaces its earlier value.
  values_[static_cast<size_t>(i)] = std::move(value);
  return *this;
}

// An empty optional means absent; a stored NULL comes back as a present value. The reference
// points into this object, so it must not outlive it, and a later set of the same column changes
// what it shows.
const std::optional<SqlValue>& Companion::get(std::string_view column) const {
  int i = table_->indexOf(column);
  if (i < 0) throw std::logic_error(std::string(table_->name) + " has no column " + std::string(column));
  return values_[static_cast<size_t>(i)];
}

// The pointers refer to the table definition and to this object's own slots, so the list must not
// outlive the Companion.
std::vector<std::pair<const ColumnDef*, const SqlValue*>> Companion::columnMap() const {
  std::vector<std::pair<const ColumnDef*, const SqlValue*>> out;
  for (size_t i = 0; i < values_.size(); ++i)
    if (values_[i]) out.emplace_back(&table_->columns[i], &*values_[i]);
  return out;
}

std::vector<std::string> Companion::check(bool insert) const {
  std::vector<std::string> findings;
  for (size_t i = 0; i < values_.size(); ++i) {
    const ColumnDef& c = table_->columns[i];
    // Converted columns are skipped altogether, so neither a NULL nor a missing required value is
    // reported for them.
    if (c.converted) continue;
    if (values_[i]) {
      // A present monostate is NULL. This is checked for inserts and updates alike, whereas a
      // missing column matters only on insert.
      if (!c.nullable && std::holds_alternative<std::monostate>(*values_[i]))
        findings.push_back(std::string(c.field) + " cannot be null");
    } else if (insert && c.insert == InsertNeed::required) {
      findings.push_back(std::string(c.field) + " is required");
    }
  }
  return findings;
}

std::string Companion::text() const {
  std::string out = std::string(table_->companion) + "(";
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i) out += ", ";
    out += std::string(table_->columns[i].field) + ": " + (values_[i] ? SqlValueText(*values_[i]) : "absent");
  }
  // The hidden row id of text-keyed tables is never written.
  if (table_->hiddenRowid) out += ", rowid: absent";
  return out + ")";
}

// Names every column, so an empty optional in the model is written as NULL and not left out. A
// given order wins over the profile's own; with neither, the order is NULL.
Companion ToCompanion(const Profile& p, std::optional<int64_t> order) {
  Companion c(profilesTable());
  c.set("id", p.id)
      .set("label", p.label)
      .set("current_group_name", OptText(p.currentGroupName))
      .set("url", p.url)
      .set("last_update_date", p.lastUpdateDate ? SqlValue(StoredSeconds(*p.lastUpdateDate)) : SqlNull())
      .set("overwrite_type", std::string(Name(p.overwriteType)))
      .set("script_id", Opt(p.scriptId))
      .set("match_target", OptText(p.matchTarget))
      .set("auto_update_duration_millis",
           int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(p.autoUpdateDuration).count()})
      .set("subscription_info", OptText(subscriptionInfoConverter.toSql(p.subscriptionInfo)))
      .set("auto_update", SqlBool(p.autoUpdate))
      .set("selected_map", stringMapConverter.toSql(p.selectedMap))
      .set("unfold_set", stringSetConverter.toSql(p.unfoldSet))
      .set("order", order ? SqlValue(*order) : Opt(p.order));
  return c;
}

Companion ToCompanion(const Script& s) {
  Companion c(scriptsTable());
  c.set("id", s.id).set("label", s.label).set("last_update_time", StoredSeconds(s.lastUpdateTime));
  return c;
}

// The rule's own order is not written here, because the position belongs to the link between a
// rule and a profile.
Companion ToCompanion(const Rule& r) {
  Companion c(rulesTable());
  c.set("id", r.id)
      .set("rule_action", ruleActionConverter.toSql(r.ruleAction))
      .set("content", OptText(r.content))
      .set("rule_target", OptText(r.ruleTarget))
      .set("rule_provider", OptText(r.ruleProvider))
      .set("sub_rule", OptText(r.subRule))
      .set("no_resolve", SqlBool(r.noResolve))
      .set("src", SqlBool(r.src));
  return c;
}

Companion ToCompanion(const ProfileRuleLink& l, std::optional<std::string> order) {
  Companion c(profileRuleLinksTable());
  // The key is derived from the link, so the same link always addresses the same row. Profile 4,
  // rule 3 and the scene custom give "4_3_custom", and a global link to rule 1 gives "1".
  c.set("id", l.key())
      .set("profile_id", Opt(l.profileId))
      .set("rule_id", l.ruleId)
      .set("scene", OptText(ruleSceneConverter.toSql(l.scene)))
      .set("order", order ? SqlValue(*order) : OptText(l.order));
  return c;
}

// The two optional arguments have opposite precedence: profileId only fills in for a group that
// has none, while a given order replaces the group's own.
Companion ToCompanion(const ProxyGroup& g, std::optional<int64_t> profileId, std::optional<std::string> order) {
  Companion c(proxyGroupsTable());
  auto list = [](const std::optional<std::vector<std::string>>& v) {
    return OptText(NullableToSql(stringListConverter, v));
  };
  c.set("id", g.id)
      .set("profile_id", Opt(g.profileId ? g.profileId : profileId))
      .set("name", g.name)
      .set("type", std::string(StoredName(g.type)))
      .set("proxies", list(g.proxies))
      .set("use", list(g.use))
      .set("url", OptText(g.url))
      .set("interval", Opt(g.interval))
      .set("timeout", Opt(g.timeout))
      .set("max_failed_times", Opt(g.maxFailedTimes))
      .set("lazy", Opt(g.lazy))
      .set("disable_u_d_p", Opt(g.disableUDP))
      .set("filter", OptText(g.filter))
      .set("exclude_filter", OptText(g.excludeFilter))
      .set("exclude_type", OptText(g.excludeType))
      .set("expected_status", OptText(g.expectedStatus))
      .set("include_all", Opt(g.includeAll))
      .set("include_all_proxies", Opt(g.includeAllProxies))
      .set("include_all_providers", Opt(g.includeAllProviders))
      .set("hidden", Opt(g.hidden))
      .set("icon", OptText(g.icon))
      .set("order", order ? SqlValue(*order) : OptText(g.order));
  return c;
}

Companion IconRecordCompanion(std::string url, int64_t lastAccessed) {
  Companion c(iconRecordsTable());
  c.set("url", std::move(url)).set("last_accessed", lastAccessed);
  return c;
}

}  // namespace zelk::app::db
