/*
 * Builds and runs the SQL for upserts, deletes and counts from the table descriptions. Values
 * travel as bound parameters, while names come from the schema. A Batch collects such operations
 * as deferred steps, notes which tables they write, and runs them later in the order added.
 */
#include "app/database/table_ops.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace zelk::app::db {
namespace {

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string Where(const Condition& c) { return c.sql.empty() ? std::string() : " WHERE " + c.sql; }

}  // namespace

Condition InValues(std::string_view column, const std::vector<SqlValue>& values, bool negate) {
  // An empty list becomes a constant: nothing is in it, so IN gives 0 and NOT IN gives 1, which
  // matches every row.
  if (values.empty()) return {negate ? "1" : "0", {}};
  std::string sql = Quoted(column) + (negate ? " NOT IN (" : " IN (");
  for (size_t i = 0; i < values.size(); ++i) sql += i ? ", ?" : "?";
  return {sql + ")", values};
}

// Inserts the record or, when its key already exists, updates just the columns the record carries;
// the others keep their stored values.
int64_t Put(SQLite::Database& db, const Companion& record) {
  const TableDef& t = record.table();
  if (auto findings = record.check(/*insert=*/true); !findings.empty()) {
    std::string text = "Invalid data: " + std::string(t.companion) + ":";
    for (const auto& f : findings) text += " " + f + ";";
    // Drops the last semicolon, leaving for example "Invalid data: ScriptsCompanion:
    // lastUpdateTime is required".
    text.pop_back();
    throw WriteCheckFailure(text);
  }
  auto columns = record.columnMap();
  std::string names, marks, updates;
  std::vector<SqlValue> args;
  for (const auto& [column, value] : columns) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += Quoted(column->name);
    marks += "?";
    args.push_back(*value);
    // The key identifies the conflicting row, so it is inserted but never updated. A record with
    // nothing but its key ends in DO NOTHING.
    if (column->primaryKey) continue;
    if (!updates.empty()) updates += ", ";
    updates += Quoted(column->name) + " = excluded." + Quoted(column->name);
  }
  std::string sql = "INSERT INTO " + Quoted(t.name) + " (" + names + ") VALUES (" + marks + ") ON CONFLICT (" +
                    Quoted(t.key().name) + ") DO " + (updates.empty() ? "NOTHING" : "UPDATE SET " + updates);
  SQLite::Statement statement(db, sql);
  BindAll(statement, args);
  statement.exec();
  return db.getLastInsertRowid();
}

int Remove(SQLite::Database& db, const TableDef& table, const Condition& where) {
  SQLite::Statement statement(db, "DELETE FROM " + Quoted(table.name) + Where(where));
  BindAll(statement, where.args);
  return statement.exec();
}

int64_t Count(SQLite::Database& db, const TableDef& table) {
  SQLite::Statement statement(db, "SELECT COUNT(*) FROM " + Quoted(table.name));
  if (!statement.executeStep()) return 0;
  auto c = statement.getColumn(0);
  return c.isNull() ? 0 : c.getInt64();
}

void Batch::add(const TableDef& written, Step step) {
  written_.insert(std::string(written.name));
  steps_.push_back(std::move(step));
}

void Batch::put(Companion record) {
  // The table is taken first because the record is moved into the step.
  const TableDef& t = record.table();
  add(t, [record = std::move(record)](SQLite::Database& db) { Put(db, record); });
}

// The step keeps a reference to the table, so the description must outlive the batch, as the
// static ones do.
void Batch::remove(const TableDef& table, Condition where) {
  add(table, [&table, where = std::move(where)](SQLite::Database& db) { Remove(db, table, where); });
}

// By default the deletion follows the upserts, which suits a NOT IN condition on the new ids;
// preDelete clears the old rows first.
void Batch::setAll(const TableDef& table, std::vector<Companion> records, Condition deletion, bool preDelete) {
  if (preDelete) remove(table, deletion);
  for (auto& r : records) put(std::move(r));
  if (!preDelete) remove(table, std::move(deletion));
}

void Batch::run(SQLite::Database& db) const {
  // A step that throws ends the run, and the steps after it are not executed.
  for (const auto& step : steps_) step(db);
}

}  // namespace zelk::app::db
