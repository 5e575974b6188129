// The generic table operations that every data access object shares: an upsert on the
// primary key, deletion by condition, a row count, and the batch that gathers writes into
// one transaction. All of them run on the database thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/database/companion.h"

namespace SQLite {
class Database;
}

namespace zelk::app::db {

// A WHERE clause with its arguments; an empty text matches every row.
struct Condition {
  std::string sql;
  std::vector<SqlValue> args;
};
// "column" IN (...) or NOT IN; an empty list gives a condition that matches nothing (IN) or
// every row (NOT IN).
Condition InValues(std::string_view column, const std::vector<SqlValue>& values, bool negate = false);

// Inserts the row, or updates the present columns of the row with the same key. Gives the
// row id SQLite reports as last inserted afterwards. Throws WriteCheckFailure when the record
// fails the write check.
int64_t Put(SQLite::Database& db, const Companion& record);
// Gives the number of rows deleted.
int Remove(SQLite::Database& db, const TableDef& table, const Condition& where);
int64_t Count(SQLite::Database& db, const TableDef& table);

// Statements gathered to run in order inside one transaction; nothing runs until the batch
// is handed to the database.
class Batch {
 public:
  using Step = std::function<void(SQLite::Database&)>;

  void add(const TableDef& written, Step step);
  void put(Companion record);
  void remove(const TableDef& table, Condition where);
  // Upserts the records and deletes the rows that match; with preDelete the deletion first.
  void setAll(const TableDef& table, std::vector<Companion> records, Condition deletion, bool preDelete = false);

  bool empty() const { return steps_.empty(); }
  const std::set<std::string>& written() const { return written_; }
  // Runs every step in order; the caller holds the transaction.
  void run(SQLite::Database& db) const;

 private:
  std::vector<Step> steps_;
  std::set<std::string> written_;
};

}  // namespace zelk::app::db
