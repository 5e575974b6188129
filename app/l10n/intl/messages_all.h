// The seven message tables the UI ships, by table name. Each table is built at its first use
// and kept for the life of the process.
#pragma once

#include <array>
#include <string_view>

#include "app/l10n/intl/message_table.h"

namespace zelk::app {

// The table names, in the order of the supported locales.
inline constexpr std::array<std::string_view, 7> kMessageTableNames = {"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"};

// The table whose name is exactly `name`, or null.
const MessageTable* findExactMessageTable(std::string_view name);

// The English table: every message key, in code-unit order.
const MessageTable& englishMessages();

// The other languages' tables (generated from messages_<name>.txt); each holds the keys it
// translates, and the catalogue shows the English message for the rest.
const MessageTable& japaneseMessages();
const MessageTable& koreanMessages();
const MessageTable& russianMessages();
const MessageTable& vietnameseMessages();
const MessageTable& simplifiedChineseMessages();
const MessageTable& traditionalChineseMessages();

}  // namespace zelk::app
