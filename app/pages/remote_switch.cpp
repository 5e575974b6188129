/*
 * Looks up one key at a time in the JSON document of the remote configuration, read from the store
 * at each call. An empty result leaves the default to the caller, as StoreShown does with 1.
 */
#include "app/pages/remote_switch.h"

#include <charconv>

#include "app/providers/remote_state.h"

namespace zelk::app::pages {

std::optional<int64_t> RemoteSwitch(ui::store::Container& c, const char* key) {
  const auto& config = c.read(remoteConfigProvider);
  if (!config || !config->document.is_object()) return std::nullopt;
  const auto it = config->document.find(key);
  if (it == config->document.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // A fraction such as 1.5, an array or an object gives 0 here.
  if (!it->is_string()) return 0;
  const std::string& text = it->get_ref<const std::string&>();
  int64_t value = 0;
  // The whole text must be the number: "12" gives 12, while "12a", " 12", "" and a value too large
  // for 64 bits give 0.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::optional<std::string> RemoteText(ui::store::Container& c, const char* key) {
  const auto& config = c.read(remoteConfigProvider);
  if (!config || !config->document.is_object()) return std::nullopt;
  const auto it = config->document.find(key);
  if (it == config->document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool StoreShown(ui::store::Container& c) { return RemoteSwitch(c, "Store").value_or(1) != 0; }

}  // namespace zelk::app::pages
