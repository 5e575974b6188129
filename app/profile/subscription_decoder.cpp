/*
 * Reads the signed-in user's id from secure preferences, then decrypts the downloaded bytes with
 * it on a worker; a missing id is passed on as none, not treated as an error here.
 */
#include "app/profile/subscription_decoder.h"

#include "app/common/json/json_parse.h"
#include "app/common/utils/text.h"
#include "app/configcrypt/config_reader.h"

namespace zelk::app {

ui::Task<std::optional<std::string>> resolveCachedUserUuid(SecurePreferences& secure) {
  auto cached = co_await secure.getString("cached_user_info");
  if (!cached || cached->empty()) co_return std::nullopt;
  ui::Json user = ui::ParseJsonOrDiscarded(*cached);
  if (!user.is_object()) co_return std::nullopt;
  auto it = user.find("uuid");
  if (it == user.end()) co_return std::nullopt;
  // A number keeps its JSON text, so 42 gives "42"; other types become empty and give none.
  std::string id = ui::Trim(it->is_string() ? it->get<std::string>() : it->is_number() ? it->dump() : "");
  if (id.empty()) co_return std::nullopt;
  co_return id;
}

std::function<ui::Task<std::string>(std::string bytes)> SubscriptionDecoder(SecurePreferences& secure) {
  // Holds a reference, so secure must outlive the returned function and its tasks.
  return [&secure](std::string bytes) -> ui::Task<std::string> {
    auto user = co_await resolveCachedUserUuid(secure);
    co_return co_await ui::OnWorker([bytes = std::move(bytes), user] { return decryptConfigBytes(bytes, user); });
  };
}

}  // namespace zelk::app
