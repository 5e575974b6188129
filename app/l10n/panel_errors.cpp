#include "app/l10n/panel_errors.h"

#include <string>

#include "app/l10n/l10n.h"

namespace zelk::app {
namespace {

// An empty catalogue text would match every reply, so it matches none.
bool ContainsText(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

}  // namespace

bool messageIndicatesPendingOrder(std::string_view text) {
  const auto& l = AppLocalizations::of();
  return ContainsText(text, "未付款") || ContainsText(text, "开通中") || ContainsText(text, l.orderUnpaid()) ||
         ContainsText(text, l.openingService());
}

bool isSubscriptionPlanNotExistError(const ui::Error& error) {
  const std::string text = error.Text();
  return ContainsText(text, "订阅计划不存在") || ContainsText(text, AppLocalizations::of().subscriptionPlanNotExist());
}

}  // namespace zelk::app
