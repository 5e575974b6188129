/*
 * Keeps a bounded list of icon addresses with the time of their last use. put stamps the current
 * time and goes through putAt, which writes and trims in one transaction; putIfAbsent looks the
 * address up first and calls put only when it is missing.
 */
#include "app/database/icon_records_dao.h"

#include <SQLiteCpp/Statement.h>

#include <chrono>

namespace zelk::app::db {

ui::Future<ui::Result<void>> IconRecordsDao::put(std::string url) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return putAt(std::move(url), now.count());
}

ui::Future<ui::Result<void>> IconRecordsDao::putAt(std::string url, int64_t nowMillis) {
  return db_.run<void>(
      [url = std::move(url), nowMillis](SQLite::Database& db) {
        Put(db, IconRecordCompanion(url, nowMillis));
        // Counted after the insert: a new address in a table of 1000 rows gives 1001, so the query
        // below picks 1001 - 1000 = 1 row, the one with the smallest time.
        const int64_t count = Count(db, iconRecordsTable());
        if (count <= kLimit) return;
        std::vector<SqlValue> oldest;
        {
          SQLite::Statement q(db, "SELECT \"url\" FROM \"icon_records\" ORDER BY \"last_accessed\" ASC LIMIT ?");
          q.bind(1, count - kLimit);
          while (q.executeStep()) oldest.emplace_back(q.getColumn(0).getString());
        }
        Remove(db, iconRecordsTable(), InValues("url", oldest));
      },
      {"icon_records"}, /*inTransaction=*/true);
}

ui::Task<ui::Result<void>> IconRecordsDao::putIfAbsent(std::string url) {
  auto found = co_await db_.run<bool>([url](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT 1 FROM \"icon_records\" WHERE \"url\" = ? LIMIT 1");
    q.bind(1, url);
    return q.executeStep();
  });
  if (!found) co_return ui::Fail(found.error());
  if (*found) co_return ui::Result<void>{};
  co_return co_await put(std::move(url));
}

}  // namespace zelk::app::db
