#include "app/common/utils/shown_value.h"

#include "app/common/utils/utf8.h"

namespace zelk::ui {

std::string ShownValue(std::string_view value) {
  const std::string_view kept = Utf8PrefixWithin(value, kShownValueBytes);
  if (kept.size() == value.size()) return std::string(value);
  return std::string(kept) + "...";
}

}  // namespace zelk::ui
