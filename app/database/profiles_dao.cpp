/*
 * Reads profiles through a query bound to their table, and writes whole lists through a batch in
 * which the position in the list becomes the stored order.
 */
#include "app/database/profiles_dao.h"

#include <SQLiteCpp/Statement.h>

#include "app/database/rows.h"

namespace zelk::app::db {

Query<std::vector<Profile>> ProfilesDao::all() const {
  return {db_, {"profiles"}, [](SQLite::Database& db) {
            // IS NULL gives 0 or 1, so rows without an order come last, where SQLite would
            // otherwise put NULL first.
            SQLite::Statement q(db, "SELECT * FROM \"profiles\" ORDER BY \"order\" IS NULL, \"order\" ASC, \"id\" ASC");
            return ReadAll(q, ReadProfile);
          }};
}

ui::Future<ui::Result<void>> ProfilesDao::setAll(const std::vector<Profile>& profiles) {
  Batch batch;
  setAllWithBatch(batch, profiles);
  return db_.runBatch(std::move(batch));
}

void ProfilesDao::setAllWithBatch(Batch& batch, const std::vector<Profile>& profiles) {
  std::vector<Companion> records;
  std::vector<SqlValue> ids;
  for (size_t i = 0; i < profiles.size(); ++i) {
    records.push_back(ToCompanion(profiles[i], static_cast<int64_t>(i)));
    ids.emplace_back(profiles[i].id);
  }
  // The negated condition selects the rows to delete: for ids 7 and 3 these get orders 0 and 1,
  // and other rows go.
  batch.setAll(profilesTable(), std::move(records), InValues("id", ids, /*negate=*/true));
}

void ProfilesDao::putAllWithBatch(Batch& batch, std::vector<Companion> records) {
  for (auto& r : records) batch.put(std::move(r));
}

}  // namespace zelk::app::db
