/*
 * Carries SqlValue variants to text and to statement parameters, handling NULL and integers first
 * and treating what remains as text.
 */
#include "app/database/sql_value.h"

#include <SQLiteCpp/Statement.h>

namespace zelk::app::db {

std::string SqlValueText(const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "null";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::get<std::string>(v);
}

void BindAll(SQLite::Statement& statement, const std::vector<SqlValue>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so the value at index 0 goes to parameter 1.
    const int at = static_cast<int>(i) + 1;
    const auto& v = values[i];
    if (std::holds_alternative<std::monostate>(v)) {
      // Binding a position without a value stores NULL.
      statement.bind(at);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      statement.bind(at, *n);
    } else {
      statement.bind(at, std::get<std::string>(v));
    }
  }
}

}  // namespace zelk::app::db
