#include "app/l10n/intl/messages_all.h"

namespace zelk::app {

const MessageTable* findExactMessageTable(std::string_view name) {
  // The languages whose translations are not in the tree yet hold no message, so every key
  // shows its English message; a translation replaces its empty table here.
  static constexpr MessageTable kUntranslated[] = {{"ja", {}}, {"ko", {}}, {"ru", {}},
                                                   {"vi", {}}, {"zh_CN", {}}, {"zh_TW", {}}};
  if (name == "en") return &englishMessages();
  for (const auto& table : kUntranslated)
    if (table.localeName == name) return &table;
  return nullptr;
}

}  // namespace zelk::app
