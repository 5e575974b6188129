/*
 * Builds the card's labels once, then rewrites their texts from the panel data's user,
 * subscription and status records each time that data notifies its listeners. The failure label
 * takes a separate path: showFailure alone writes it, so a data refresh neither clears nor
 * replaces a failure being shown.
 */
#include "app/pages/account_summary.h"

#include <ctime>

#include "app/l10n/l10n.h"
#include "app/l10n/labels.h"
#include "app/models/common.h"
#include "app/pages/page_style.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {
namespace {

// A panel time (seconds, or milliseconds above 99,999,999,999) as a local date.
std::string DateOf(int64_t when) {
  // 1,700,000,000,000 is above the limit and becomes 1,700,000,000 seconds; 1,700,000,000 is below
  // it and stays as it is.
  if (when > 99'999'999'999) when /= 1000;
  std::time_t t = static_cast<std::time_t>(when);
  std::tm local{};
  localtime_r(&t, &local);
  // A four-digit year gives ten characters and the terminator, 11 of the 16 bytes.
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &local);
  return out;
}

void Line(Gtk::Label& label, Gtk::Box& into) {
  label.set_xalign(0);
  label.set_wrap(true);
  into.append(label);
}

}  // namespace

AccountSummary::AccountSummary(PanelData& data) : Gtk::Box(Gtk::Orientation::VERTICAL), data_(data) {
  const auto& s = widgets::Scheme();
  InstallPageCss("account-summary",
                 ".zk-summary { background-color: " + widgets::CssColor(s.surface) + "; }\n"
                 ".zk-summary-card { background-color: " + widgets::CssColor(s.surfaceContainerHigh) +
                     "; border-radius: 16px; padding: 20px; }\n"
                 ".zk-summary-card label { color: " + widgets::CssColor(s.onSurface) + "; font-size: 14px; }\n"
                 ".zk-summary-title { font-size: 22px; font-weight: bold; color: " + widgets::CssColor(s.onSurface) + "; }\n"
                 ".zk-summary-card label.zk-summary-failure { color: " + widgets::CssColor(s.error) + "; }\n");
  add_css_class("zk-summary");
  set_spacing(16);
  title_.set_text(PageLabelL10n::label(PageLabel::dashboard));
  title_.add_css_class("zk-summary-title");
  title_.set_xalign(0);
  title_.set_margin_start(24);
  title_.set_margin_top(24);
  append(title_);
  card_.add_css_class("zk-summary-card");
  card_.set_spacing(8);
  card_.set_margin_start(24);
  card_.set_margin_end(24);
  // The order of this list is the order of the lines on the card.
  for (Gtk::Label* l : {&email_, &plan_, &traffic_, &expiry_, &status_, &failure_}) Line(*l, card_);
  failure_.add_css_class("zk-summary-failure");
  append(card_);
  // The callback holds this page's pointer, so the id is kept for the destructor to end the
  // listening. The data is held by reference and must outlive the page.
  listener_ = data_.listen([this] { Refresh(); });
  Refresh();
}

AccountSummary::~AccountSummary() { data_.unlisten(listener_); }

void AccountSummary::showFailure(std::optional<std::string> message) {
  failure_.set_text(message.value_or(""));
  failure_.set_visible(message && !message->empty());
}

// Rewrites the lines from the current records, whatever changed. A missing user or subscription
// shows "-", so no text of an earlier account stays behind.
void AccountSummary::Refresh() {
  const auto& l = AppLocalizations::of();
  const auto& user = data_.userInfo();
  email_.set_text(l.account() + ": " + (user ? user->email : std::string("-")));
  const auto& info = data_.subscribeInfo();
  if (!info) {
    plan_.set_text(l.plans() + ": -");
    traffic_.set_text(l.traffic() + ": -");
    expiry_.set_text(l.expireTime() + ": -");
  } else {
    // A plan id of 0 means no plan, even when the subscription record itself is there.
    plan_.set_text(l.plans() + ": " + (info->plan.id != 0 ? info->plan.name : l.noPlan()));
    std::string used = TrafficOf(static_cast<double>(info->u + info->d)).show();
    // A quota of zero or less counts as unlimited. The use is the sum of both counters: u = 1 and
    // d = 2 are shown as the traffic of 3.
    std::string total = info->transferEnable > 0 ? TrafficOf(static_cast<double>(info->transferEnable)).show() : "∞";
    traffic_.set_text(l.usedTraffic() + ": " + used + " / " + total);
    expiry_.set_text(l.expireTime() + ": " + (info->expiredAt && *info->expiredAt > 0 ? DateOf(*info->expiredAt) : l.noExpired()));
  }
  const auto& status = data_.status();
  // Shown just for a status that is not valid and carries a message; a valid one keeps its text in
  // the hidden label.
  status_.set_visible(status && !status->valid && status->message);
  if (status && status->message) status_.set_text(*status->message);
}

}  // namespace zelk::app::pages
