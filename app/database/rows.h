// Reading result rows into the models. A statement's columns are found by name (joined
// statements alias theirs); a NOT NULL column holding NULL, or a converted column whose text
// has the wrong shape, fails the read with DecodeFailure.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>
#include <vector>

#include "app/models/common.h"
#include "app/models/patch_config.h"
#include "app/models/profile.h"

namespace zelk::app::db {

Profile ReadProfile(SQLite::Statement& row);
Script ReadScript(SQLite::Statement& row);
// The rule with the order of the link it was read through.
Rule ReadRule(SQLite::Statement& row, std::optional<std::string> order);
// The link key stored in "id" is not kept: it is computed from the other fields.
ProfileRuleLink ReadLink(SQLite::Statement& row);
ProxyGroup ReadProxyGroup(SQLite::Statement& row);

// Every row of the statement through read.
template <class Read>
auto ReadAll(SQLite::Statement& statement, Read read) {
  std::vector<decltype(read(statement))> out;
  while (statement.executeStep()) out.push_back(read(statement));
  return out;
}

// Column readers shared by the statements written by hand.
std::optional<int64_t> OptionalInt(SQLite::Statement& row, const char* column);
int64_t RequiredInt(SQLite::Statement& row, const char* column);
std::optional<std::string> OptionalText(SQLite::Statement& row, const char* column);
std::string RequiredText(SQLite::Statement& row, const char* column);

}  // namespace zelk::app::db
