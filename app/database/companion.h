// Update records: for each column of a table either absent (not written) or a present value,
// possibly NULL. Every write of the database names its columns through one of these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/database/schema.h"
#include "app/database/sql_value.h"
#include "app/models/patch_config.h"
#include "app/models/profile.h"

namespace zelk::app::db {

class Companion {
 public:
  explicit Companion(const TableDef& table) : table_(&table), values_(table.columns.size()) {}

  const TableDef& table() const { return *table_; }
  // Makes the column present; throws std::logic_error for a column the table lacks.
  Companion& set(std::string_view column, SqlValue value);
  const std::optional<SqlValue>& get(std::string_view column) const;

  // The present columns in table order.
  std::vector<std::pair<const ColumnDef*, const SqlValue*>> columnMap() const;
  // The write check: required columns missing on insert, and NULL in a NOT NULL column that
  // is not converted, named by field. Empty when the write may go on.
  std::vector<std::string> check(bool insert) const;
  // "ProfilesCompanion(id: 1, label: x, ..., order: absent)" over every field.
  std::string text() const;

 private:
  const TableDef* table_;
  std::vector<std::optional<SqlValue>> values_;
};

// Row writes from the models; an order given replaces the model's own.
Companion ToCompanion(const Profile& profile, std::optional<int64_t> order = std::nullopt);
Companion ToCompanion(const Script& script);
Companion ToCompanion(const Rule& rule);
Companion ToCompanion(const ProfileRuleLink& link, std::optional<std::string> order = std::nullopt);
Companion ToCompanion(const ProxyGroup& group, std::optional<int64_t> profileId, std::optional<std::string> order);
Companion IconRecordCompanion(std::string url, int64_t lastAccessed);

}  // namespace zelk::app::db
