/*
 * Turns a subscription record, a clock reading and the shop switch into plain numbers, texts,
 * tones and visibility flags. FiguresOf works in dependent steps: bytes and end first, then ratio
 * and days, then urgency, and last the tones and action flags that read them. Without a record the
 * defaults stand, and they offer buying a plan.
 */
#include "app/pages/dashboard/subscription_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace zelk::app::dashboard {
namespace {

constexpr int64_t kDayMillis = 86'400'000;

// A panel time: milliseconds from 100,000,000,000 on, seconds below.
int64_t MillisOf(int64_t when) { return std::llabs(when) >= 100'000'000'000 ? when : when * 1000; }

std::string LocalDate(int64_t millis) {
  const std::time_t t = static_cast<std::time_t>(millis / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char out[24];
  std::snprintf(out, sizeof out, "%d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return out;
}

}  // namespace

std::string GigabytesOf(int64_t bytes) {
  char out[48];
  std::snprintf(out, sizeof out, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  return out;
}

SubscriptionFigures FiguresOf(const std::optional<SubscribeInfo>& info, int64_t nowMillis, bool storeShown) {
  SubscriptionFigures f;
  if (info) {
    f.used = info->u + info->d;
    f.total = info->transferEnable;
    // An end of 0 is the panels' "no end", as absent.
    if (info->expiredAt && *info->expiredAt != 0) f.expiryMillis = MillisOf(*info->expiredAt);
    f.isBuy = info->plan.id == 0;
  }
  // A quota below 1 leaves the ratio at 0, so nothing is divided by zero; 120 of 100 GB is held at
  // 1.
  if (f.total >= 1) f.ratio = std::clamp(static_cast<double>(f.used) / static_cast<double>(f.total), 0.0, 1.0);
  if (f.expiryMillis) {
    // An end 5 hours ago still gives 0 days and counts as expiring soon, not expired; only
    // pastExpiry tells it from one 5 hours ahead.
    f.days = (*f.expiryMillis - nowMillis) / kDayMillis;
    f.expiringSoon = f.days >= 0 && f.days <= 7;
    f.expired = f.days < 0;
    f.pastExpiry = nowMillis > *f.expiryMillis;
    f.expiryDate = LocalDate(*f.expiryMillis);
  }
  f.urgent = f.expiringSoon || f.expired;
  f.usedText = GigabytesOf(f.used);
  f.totalText = GigabytesOf(f.total);
  f.percentText = std::to_string(std::lround(f.ratio * 100)) + "%";
  f.status = f.urgent ? FigureTone::error : FigureTone::accent;
  // Both limits are exclusive: 0.9 is still a warning, and 0.7 keeps the status tone, which is
  // error near the end even at 1% used.
  f.progress = f.ratio > 0.9 ? FigureTone::error : f.ratio > 0.7 ? FigureTone::warning : f.status;
  f.expiry = f.expiryMillis && !f.expiringSoon ? f.status : FigureTone::error;
  f.showResetLine = info && f.expiryMillis && info->resetDay && !f.expiringSoon && f.days >= 0;
  f.showRenewOrBuy = storeShown && (f.isBuy || (f.expiryMillis && f.urgent));
  f.showResetTraffic =
      info && !f.isBuy && f.expiryMillis && !info->isExpired(nowMillis) && info->isLowOrExhaustedTraffic();
  f.showNextPeriod = info && info->allowNewPeriod && storeShown && f.showResetTraffic;
  return f;
}

}  // namespace zelk::app::dashboard
