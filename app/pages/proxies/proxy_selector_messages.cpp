/*
 * Maps a message kind to its colours and icon, and holds the sheet's current message, signalling
 * each change until it is disposed.
 */
#include "app/pages/proxies/proxy_selector_messages.h"

namespace zelk::app::pages {

ProxyMessageStyle messageStyleFor(int kind) {
  const auto green = colour::Color::FromArgb(0xFF4CAF50), red = colour::Color::FromArgb(0xFFF44336),
             blue = colour::Color::FromArgb(0xFF2196F3);
  switch (kind) {
    case 1:
      return {green.withAlpha(0.12), green, "emblem-ok-symbolic"};
    case 2:
      return {red.withAlpha(0.12), red, "dialog-error-symbolic"};
    case 3:
      return {blue.withAlpha(0.12), blue, "view-refresh-symbolic"};
    default:
      return {blue.withAlpha(0.12), blue, "dialog-information-symbolic"};
  }
}

void SafeMessageNotifier::set(std::optional<ProxySheetMessage> message) {
  // A late result after disposal changes nothing: the last value stays.
  if (!alive_) return;
  // Stored before the signal, so listeners that read value() get the new message.
  value_ = std::move(message);
  changed_.emit();
}

void SafeMessageNotifier::dispose() {
  alive_ = false;
  changed_.clear();
}

}  // namespace zelk::app::pages
