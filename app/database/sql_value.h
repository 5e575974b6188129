// One SQL value as the database layer binds and reads it, and the failures raised inside the
// database thread (turned into error values before they leave it).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace SQLite {
class Statement;
}

namespace zelk::app::db {

// NULL, an integer or a text: the only storage classes the schema uses.
using SqlValue = std::variant<std::monostate, int64_t, std::string>;

inline SqlValue SqlNull() { return std::monostate{}; }
inline SqlValue SqlBool(bool b) { return int64_t{b ? 1 : 0}; }
std::string SqlValueText(const SqlValue& v);

// Binds the values to the statement's parameters 1..n.
void BindAll(SQLite::Statement& statement, const std::vector<SqlValue>& values);

// A stored row that does not read as its model.
class DecodeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write refused before it reached SQLite.
class WriteCheckFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Time points are stored as whole seconds, rounded toward negative infinity.
inline int64_t StoredSeconds(int64_t millis) { return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000); }
inline int64_t MillisOfStored(int64_t seconds) { return seconds * 1000; }

}  // namespace zelk::app::db
