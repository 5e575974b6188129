// The file format of database.sqlite: six tables and four indexes at schema version 4,
// described as data so that creation, the write checks and the tests share one source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::app::db {

inline constexpr int64_t kSchemaVersion = 4;

// What an insert must give for a column: required columns are tested before the write,
// needed ones (converted, NOT NULL, no default) are left to SQLite's NOT NULL constraint.
enum class InsertNeed { optional, required, needed };

struct ColumnDef {
  std::string_view name;   // SQL name
  std::string_view field;  // record field name
  std::string_view type;   // INTEGER or TEXT
  bool nullable = true;
  InsertNeed insert = InsertNeed::optional;
  std::string_view defaultValue;  // empty: no default
  std::string_view constraint;    // empty: none
  bool converted = false;         // holds a converter's text
  bool primaryKey = false;
};

struct TableDef {
  std::string_view name;       // SQL name
  std::string_view companion;  // the update record's name, for reports
  std::vector<ColumnDef> columns;
  bool hiddenRowid = false;  // a text key: SQLite keeps its own row id beside it

  const ColumnDef& key() const;
  // The column's position; -1 when the table has no such column.
  int indexOf(std::string_view column) const;
  // "CREATE TABLE IF NOT EXISTS "name" (...);"
  std::string createSql() const;
  // One column's definition as CREATE TABLE and ALTER TABLE ... ADD COLUMN write it.
  std::string columnSql(const ColumnDef& c) const;
};

const TableDef& profilesTable();
const TableDef& scriptsTable();
const TableDef& rulesTable();
const TableDef& profileRuleLinksTable();
const TableDef& proxyGroupsTable();
const TableDef& iconRecordsTable();

struct IndexDef {
  std::string_view name;
  std::string_view sql;
};
const IndexDef& idxRuleTarget();
const IndexDef& idxProfileSceneOrder();
const IndexDef& idxProfileNameOrder();
const IndexDef& lastAccessedUrl();

// The statements that create a new file, in the schema's order: tables before the tables
// that reference them, then the indexes.
std::vector<std::string> allSchemaEntities();

}  // namespace zelk::app::db
