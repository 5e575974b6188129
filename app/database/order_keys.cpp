/*
 * Builds the run by passing each key on as the lower bound of the next; an error ends it without a
 * partial list.
 */
#include "app/database/order_keys.h"

#include "app/common/utils/indexing.h"

namespace zelk::app::db {

ui::Result<std::vector<std::string>> FreshOrderKeys(size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  std::optional<std::string> previous;
  for (size_t i = 0; i < n; ++i) {
    auto key = ui::generateKeyBetween(previous, std::nullopt);
    if (!key) return ui::Fail(key.error());
    keys.push_back(*key);
    previous = std::move(*key);
  }
  return keys;
}

}  // namespace zelk::app::db
