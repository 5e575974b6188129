/*
 * Builds a card of tappable rows whose selection, badges and trailing text come from the remote
 * configuration, the layout provider, the ticket unread state and the links the caller supplies. A
 * change in the configuration, the layout or the unread state ends in rebuild(), which empties the
 * row box and the lookup maps and fills them again through Row(). The maps therefore describe just
 * the rows now on screen. The gift card box alone outlives a rebuild, since the card owns it and
 * merely takes it out and puts it back. The website and group rows read their address again when
 * tapped.
 */
#include "app/pages/account/support_card.h"

#include <gtkmm/overlay.h>
#include <gtkmm/separator.h>

#include "app/l10n/l10n.h"
#include "app/pages/account/account_widgets.h"
#include "app/pages/account/invite_link.h"
#include "app/pages/account/ticket_unread_state.h"
#include "app/pages/page_style.h"
#include "app/pages/remote_switch.h"
#include "app/providers/app_state.h"
#include "app/providers/remote_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::account {
namespace {

using widgets::CssColor;

// The rules come from a function that reads the scheme's colours when it runs, so no scheme colour
// is fixed here.
void InstallSupportCss() {
  pages::InstallPageCss("account-support", [] {
    const auto& s = widgets::Scheme();
    return ".zk-support { border-radius: 20px; background: " + CssColor(s.surfaceContainerLow) +
           "; border: 1px solid " + CssColor(s.outlineVariant) + "; padding-bottom: 4px; }\n" +
           ".zk-support label { color: " + CssColor(s.onSurface) + "; }\n" +
           ".zk-support .zk-support-head { padding: 14px 16px; }\n"
           ".zk-support .zk-support-head label { font-weight: 700; }\n"
           ".zk-support button.zk-support-row { border-radius: 0; padding: 13px 16px; background: none; border: none; "
           "box-shadow: none; }\n"
           ".zk-support button.zk-support-row:hover { background: " +
           CssColor(s.onSurface.withAlpha(0.05)) + "; }\n" +
           ".zk-support button.zk-support-row label.zk-row-label { font-weight: 500; }\n"
           ".zk-support .zk-badge-pill { border-radius: 10px; padding: 0 7px; min-width: 8px; background: " +
           CssColor(s.error) + "; }\n" +
           ".zk-support .zk-badge-pill label, .zk-support label.zk-badge-pill { color: white; font-weight: 700; "
           "font-size: 11px; }\n"
           ".zk-support .zk-badge-dot { min-width: 8px; min-height: 8px; border-radius: 4px; background: " +
           CssColor(s.error) + "; }\n" +
           ".zk-support image.zk-chevron { color: " + CssColor(s.onSurface.withAlpha(0.5)) + "; }\n";
  });
}

}  // namespace

// 99 gives "99" and 100 gives "99+". Zero and below would be printed as they are; rebuild() passes
// counts from 1 on.
std::string badgeText(int64_t count) { return count >= 100 ? "99+" : std::to_string(count); }

SupportCard::SupportCard(ui::store::Container& container, SupportLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container), links_(std::move(links)) {
  InstallSupportCss();
  add_css_class("zk-support");
  const auto& l = AppLocalizations::of();
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  head->add_css_class("zk-support-head");
  head->append(*AccountIcon("system-users-symbolic", 20));
  head->append(*AccountLabel(l.helpAndSupport()));
  append(*head);
  append(*Gtk::make_managed<Gtk::Separator>());
  append(rows_);
  watches_.push_back(container_.listen(remoteConfigProvider, [this](const auto*, const auto&) { rebuild(); }));
  watches_.push_back(container_.listen(isMobileViewProvider, [this](const bool*, const bool&) { rebuild(); }));
  // The id is kept because the callback holds this card's address and the unread state is shared
  // beyond it; the destructor hands the id back.
  badge_listener_ = TicketUnreadState::instance().listen([this] { rebuild(); });
  rebuild();
}

// The listener goes first, so that no unread change can call rebuild() on a card being destroyed.
// The gift box is owned by gift_box_ yet may sit inside rows_, so it is unparented while both
// members still exist.
SupportCard::~SupportCard() {
  TicketUnreadState::instance().unlisten(badge_listener_);
  if (gift_box_ && gift_box_->get_parent()) rows_.remove(*gift_box_);
}

Gtk::Button* SupportCard::row(const std::string& label) const {
  auto it = by_label_.find(label);
  return it == by_label_.end() ? nullptr : it->second;
}

std::optional<std::string> SupportCard::badgeOf(const std::string& label) const {
  auto it = badges_.find(label);
  return it == badges_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

bool SupportCard::dotOf(const std::string& label) const {
  auto it = dots_.find(label);
  return it != dots_.end() && it->second;
}

void SupportCard::rebuild() {
  const auto& l = AppLocalizations::of();
  while (Gtk::Widget* c = rows_.get_first_child()) rows_.remove(*c);  // the kept box is not destroyed
  // The maps go with the buttons just removed: by_label_ would otherwise hand out pointers to
  // destroyed widgets.
  by_label_.clear();
  badges_.clear();
  dots_.clear();
  // Without a configuration the traffic, ticket and knowledge rows may show, while the customer
  // service, website and group rows and the gift box stay out.
  const bool configured = container_.read(remoteConfigProvider).has_value();
  auto text = [&](const char* key) { return pages::RemoteText(container_, key).value_or(""); };
  const auto& badges = TicketUnreadState::instance();
  // Rows are first collected in display order and then appended, so dividers can go between
  // whichever rows came through the checks.
  std::vector<Gtk::Widget*> shown;
  // A count of 0 becomes no badge at all, so a pill reading "0" cannot appear.
  auto orders = badges.pendingOrderCount() >= 1 ? std::optional<int64_t>(badges.pendingOrderCount()) : std::nullopt;
  shown.push_back(Row("emblem-documents-symbolic", l.orders(), links_.openOrders, orders));
  if (links_.openTrafficDetail && (!configured || pages::RemoteSwitch(container_, "TrafficDetails").value_or(0) != 0)) {
    shown.push_back(Row("network-transmit-receive-symbolic", l.trafficDetail(), links_.openTrafficDetail));
  }
  if (links_.openTickets && (!configured || pages::RemoteSwitch(container_, "OnlineTicket").value_or(0) != 0)) {
    const auto open = badges.openTicketCount() >= 1 ? std::optional<int64_t>(badges.openTicketCount()) : std::nullopt;
    shown.push_back(Row("help-browser-symbolic", l.myTickets(), links_.openTickets, open, badges.hasUnreadReply()));
  }
  if (links_.openCustomerService && configured && !text("crisp").empty()) {
    shown.push_back(Row("call-start-symbolic", l.onlineCustomerService(), links_.openCustomerService));
  }
  if (links_.openUrl && configured && !text("host_source").empty()) {
    shown.push_back(Row("web-browser-symbolic", l.officialWebsite(), [this] { LaunchUrl(Link::website); }));
  }
  if (links_.openUrl && configured && !text("Customer").empty()) {
    shown.push_back(Row("mail-send-symbolic", l.joinGroup(), [this] { LaunchUrl(Link::group); }));
  }
  if (links_.openInvite) {
    std::optional<std::string> trailing;
    if (auto cents = links_.commissionBalance ? links_.commissionBalance() : std::nullopt)
      trailing = l.commissionBalance() + formatInvitePrice(*cents);
    shown.push_back(
        Row("system-users-symbolic", l.inviteCodeManagement(), links_.openInvite, std::nullopt, false, trailing));
  }
  // Unlike the traffic and ticket switches above, where a missing value counts as 0, it counts as
  // 1 here: a configuration must say 0 to hide the row.
  if (!configured || pages::RemoteSwitch(container_, "KnowledgeCenter").value_or(1) != 0) {
    shown.push_back(Row("accessories-dictionary-symbolic", l.knowledgeCenter(), links_.openKnowledge));
  }
  if (configured && pages::RemoteSwitch(container_, "exchange").value_or(0) != 0 && links_.makeGiftCardBox) {
    // Made on the first rebuild that needs it. When the switch later goes off, the box stays owned
    // but has no parent, and giftCardBox() then answers null.
    if (!gift_box_) gift_box_ = links_.makeGiftCardBox();
    if (gift_box_) shown.push_back(gift_box_.get());
  }
  if (container_.read(isMobileViewProvider) && links_.openTools) {
    shown.push_back(Row("preferences-system-symbolic", l.tools() + l.settings(), links_.openTools));
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    if (i > 0) {
      auto* divider = Gtk::make_managed<Gtk::Separator>();
      // Lines the divider up with the label: 16 px row padding, 20 px icon and 14 px margin make
      // 50.
      divider->set_margin_start(50);
      rows_.append(*divider);
    }
    rows_.append(*shown[i]);
  }
}

Gtk::Button* SupportCard::Row(const char* icon, const std::string& label, std::function<void()> tap,
                              std::optional<int64_t> badge, bool dot, std::optional<std::string> trailing) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->add_css_class("zk-support-row");
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  auto* lead = Gtk::make_managed<Gtk::Overlay>();
  lead->set_child(*AccountIcon(icon, 20));
  // A row carries a count or a dot, not both: 3 open tickets with an unread reply show "3" and no
  // dot.
  const bool showDot = dot && !badge;
  if (showDot) {
    auto* d = Gtk::make_managed<Gtk::Box>();
    d->add_css_class("zk-badge-dot");
    d->set_halign(Gtk::Align::END);
    d->set_valign(Gtk::Align::START);
    lead->add_overlay(*d);
  }
  line->append(*lead);
  auto* name = AccountLabel(label, "zk-row-label");
  name->set_hexpand(true);
  name->set_margin_start(14);
  line->append(*name);
  if (badge) {
    auto* pill = AccountLabel(badgeText(*badge), "zk-badge-pill");
    pill->set_valign(Gtk::Align::CENTER);
    pill->set_margin_end(8);
    line->append(*pill);
    badges_[label] = badgeText(*badge);
  }
  if (trailing) {
    auto* t = AccountLabel(*trailing, "zk-row-label");
    t->set_margin_end(8);
    line->append(*t);
  }
  line->append(*AccountIcon("go-next-symbolic", 16, "zk-chevron"));
  button->set_child(*line);
  widgets::SetAccessibleName(*button, label);
  // An unset link leaves the row in place and makes the tap do nothing.
  button->signal_clicked().connect([tap] {
    if (tap) tap();
  });
  by_label_[label] = button;
  dots_[label] = showDot;
  return button;
}

// Serves the website and group rows. The configuration is read anew rather than taken from the
// last rebuild, so a tap uses the address in force at that moment and reports a missing
// configuration or an empty address through showMessage.
void SupportCard::LaunchUrl(Link kind) {
  const auto& l = AppLocalizations::of();
  if (!container_.read(remoteConfigProvider)) {
    if (links_.showMessage) links_.showMessage(l.cannotGetConfigError());
    return;
  }
  const std::string url =
      pages::RemoteText(container_, kind == Link::website ? "host_source" : "Customer").value_or("");
  if (url.empty()) {
    if (links_.showMessage)
      links_.showMessage(kind == Link::website ? l.cannotGetOfficialWebsiteUrl() : l.cannotGetGroupUrl());
    return;
  }
  (void)links_.openUrl(url);  // whether the launcher managed is not looked at
}

}  // namespace zelk::app::account
