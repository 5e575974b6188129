// Whether the user's subscription lets them connect, as the panel pages last found it; the
// dashboard shows its message while proxy nodes exist but the proxy is stopped.
#pragma once

#include <optional>
#include <string>

#include "app/store/store.h"

namespace zelk::app {

struct SubscriptionStatus {
  bool isValid = false;
  std::optional<std::string> message;  // why it is not valid
  bool operator==(const SubscriptionStatus&) const = default;
};

// Not valid and without a message until the panel pages set a status.
class SubscriptionStatusNotifier : public ui::store::Notifier<SubscriptionStatus> {
 public:
  SubscriptionStatus Build(ui::store::Ref&) override { return {}; }
};

extern const ui::store::NotifierProvider<SubscriptionStatusNotifier> subscriptionStatusProvider;

}  // namespace zelk::app
