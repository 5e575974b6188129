// The message bar of the node selection sheet: one message at a time (information, success,
// error, in progress), held by a notifier that stops publishing once the sheet has closed.
#pragma once

#include <sigc++/signal.h>

#include <optional>
#include <string>

#include "app/widgets/colour/colour.h"

namespace zelk::app::pages {

struct ProxySheetMessage {
  std::string text;
  int kind = 0;  // 0 information, 1 success, 2 error, 3 in progress; others as 0
  bool operator==(const ProxySheetMessage&) const = default;
};

struct ProxyMessageStyle {
  colour::Color background, foreground;
  std::string icon;
  bool operator==(const ProxyMessageStyle&) const = default;
};
ProxyMessageStyle messageStyleFor(int kind);

// Publishes only while alive; dispose() ends it and drops the listeners.
class SafeMessageNotifier {
 public:
  void set(std::optional<ProxySheetMessage> message);
  void dispose();
  bool alive() const { return alive_; }
  const std::optional<ProxySheetMessage>& value() const { return value_; }
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  bool alive_ = true;
  std::optional<ProxySheetMessage> value_;
  sigc::signal<void()> changed_;
};

}  // namespace zelk::app::pages
