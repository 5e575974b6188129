/*
 * Defines the subscription status provider, which keeps its value without any listeners.
 */
#include "app/providers/subscription_status.h"

namespace zelk::app {

const ui::store::NotifierProvider<SubscriptionStatusNotifier> subscriptionStatusProvider{
    "subscriptionStatusProvider", ui::store::Lifetime::kKeepAlive};

}  // namespace zelk::app
