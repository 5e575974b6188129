// The remote configuration's switches as the pages read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/store/store.h"

namespace zelk::app::pages {

// An integer switch: none without a configuration or without the key (the caller's default);
// a number, a boolean or a decimal text as its value; anything else 0.
std::optional<int64_t> RemoteSwitch(ui::store::Container& c, const char* key);
// A text value: none without a configuration, without the key or when it is not a text.
std::optional<std::string> RemoteText(ui::store::Container& c, const char* key);
// The shop is offered unless the configuration switches it off.
bool StoreShown(ui::store::Container& c);

}  // namespace zelk::app::pages
