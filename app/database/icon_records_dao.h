// The index of icon images the image cache holds, trimmed to the most recently used 1000.
#pragma once

#include <string>

#include "app/database/database.h"

namespace zelk::app::db {

class IconRecordsDao {
 public:
  static constexpr int64_t kLimit = 1000;

  explicit IconRecordsDao(Database& db) : db_(db) {}

  // Records the address as used now and drops the oldest rows beyond the limit.
  ui::Future<ui::Result<void>> put(std::string url);
  // Records the address only when it is not recorded yet (an existing one keeps its time).
  ui::Task<ui::Result<void>> putIfAbsent(std::string url);
  // put with a given time, in milliseconds since the epoch.
  ui::Future<ui::Result<void>> putAt(std::string url, int64_t nowMillis);

 private:
  Database& db_;
};

}  // namespace zelk::app::db
