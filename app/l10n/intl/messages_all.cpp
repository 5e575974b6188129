/*
 * Finds a shipped table by its exact name in a short fixed list and gives null for any other name.
 */
#include "app/l10n/intl/messages_all.h"

#include <utility>

namespace zelk::app {

const MessageTable* findExactMessageTable(std::string_view name) {
  using Accessor = const MessageTable& (*)();
  // The list holds functions, not tables, so a lookup builds nothing but the table it matches:
  // asking for "ko" passes over "en" and "ja" without calling them.
  static constexpr std::pair<std::string_view, Accessor> kTables[] = {{"en", &englishMessages},
                                                                      {"ja", &japaneseMessages},
                                                                      {"ko", &koreanMessages},
                                                                      {"ru", &russianMessages},
                                                                      {"vi", &vietnameseMessages},
                                                                      {"zh_CN", &simplifiedChineseMessages},
                                                                      {"zh_TW", &traditionalChineseMessages}};
  for (const auto& [tableName, table] : kTables)
    if (tableName == name) return &table();
  return nullptr;
}

}  // namespace zelk::app
