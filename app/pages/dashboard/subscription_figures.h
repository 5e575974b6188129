// What the dashboard's subscription card shows of the signed-in user's subscription, worked
// out from the record and the clock alone: the expiry text and how near it is, the traffic
// used against the quota, which actions apply and in which state colour each figure stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/panel/panel_records.h"

namespace zelk::app::dashboard {

// The three colours that carry meaning; the card maps them onto the theme.
enum class FigureTone { accent, warning, error };

struct SubscriptionFigures {
  int64_t used = 0;   // bytes
  int64_t total = 0;  // bytes; 0: no quota
  double ratio = 0;   // used over total, 0..1
  std::optional<int64_t> expiryMillis;
  int64_t days = 0;  // whole days left, truncated toward zero; negative once past
  bool expiringSoon = false;
  bool expired = false;     // by whole days
  bool pastExpiry = false;  // by the instant
  bool isBuy = true;        // no plan
  bool urgent = false;
  // Texts that carry no message of the catalogue.
  std::string usedText, totalText, percentText;
  std::optional<std::string> expiryDate;  // yyyy-mm-dd, local; none without an end
  FigureTone status = FigureTone::accent, progress = FigureTone::accent, expiry = FigureTone::error;
  bool showResetLine = false;
  bool showRenewOrBuy = false, showResetTraffic = false, showNextPeriod = false;
};

// `storeShown`: the remote configuration's shop switch (true without a configuration).
SubscriptionFigures FiguresOf(const std::optional<SubscribeInfo>& info, int64_t nowMillis, bool storeShown);

// Bytes as gigabytes with two decimals: "1.50 GB".
std::string GigabytesOf(int64_t bytes);

}  // namespace zelk::app::dashboard
