/*
 * Shows a collapsible box with a code field and a button, and redeems the typed code through the
 * panel. A click on the header flips the expanded flag, while Enter in the field and the button
 * both start the same coroutine. Repaint derives the arrow, the revealer and the button's face
 * from the two flags, so a change of either flag is followed by it. The coroutine tests a shared
 * alive flag after its request, before it touches the box again.
 */
#include "app/pages/account/gift_card_box.h"

#include <gtkmm/spinner.h>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/account/account_widgets.h"
#include "app/pages/page_style.h"
#include "app/pages/remote_switch.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/gift_card_client.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::account {
namespace {

using widgets::CssColor;

void InstallGiftCss() {
  // The callback reads the colour scheme when it runs, so the caller fixes no colours.
  pages::InstallPageCss("account-gift", [] {
    const auto& s = widgets::Scheme();
    return ".zk-gift { margin: 8px 12px; border-radius: 12px; border: 1px solid " +
           CssColor(s.outlineVariant.withAlpha(0.6)) + "; }\n" +
           ".zk-gift button.zk-gift-head { padding: 12px; border-radius: 12px; background: none; border: none; "
           "box-shadow: none; }\n"
           ".zk-gift entry { border-radius: 8px; background: " +
           CssColor(s.surface) + "; }\n" + ".zk-gift entry:focus-within { outline: 2px solid " + CssColor(s.primary) +
           "; }\n";
  });
}

}  // namespace

ProfileGiftCardRedeem::ProfileGiftCardRedeem(ui::store::Container& container, PanelAccount& account,
                                             GiftCardLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container), account_(account), links_(std::move(links)) {
  shop::InstallShopCss();  // the filled button
  InstallGiftCss();
  const auto& l = AppLocalizations::of();
  add_css_class("zk-gift");
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  head->append(*AccountIcon("emblem-favorite-symbolic", 20));
  auto* title = AccountLabel(l.redeemGiftCard(), "zk-row-label");
  title->set_hexpand(true);
  head->append(*title);
  arrow_ = AccountIcon("pan-down-symbolic", 16);
  head->append(*arrow_);
  header_.set_child(*head);
  header_.add_css_class("zk-gift-head");
  widgets::SetAccessibleName(header_, l.redeemGiftCard());
  header_.signal_clicked().connect([this] {
    expanded_ = !expanded_;
    Repaint();
  });
  append(header_);
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  inner->set_margin_start(12);
  inner->set_margin_end(12);
  inner->set_margin_bottom(12);
  code_.set_placeholder_text(l.pleaseInputGiftCardCode());
  code_.signal_changed().connect([this] {
    // The clear icon shows only while there is text. Emptying the field through the icon fires
    // this handler again, which takes the icon away.
    code_.set_icon_from_icon_name(code_.get_text().empty() ? "" : "edit-clear-symbolic",
                                  Gtk::Entry::IconPosition::SECONDARY);
  });
  code_.signal_icon_release().connect([this](Gtk::Entry::IconPosition) { code_.set_text(""); });
  code_.signal_activate().connect([this] {
    // Enter does not go through the button, so the button being insensitive would not stop a
    // second request; the flag does.
    if (!redeeming_) tasks_.Spawn(redeemGiftCard());
  });
  inner->append(code_);
  redeem_.add_css_class("zk-filled");
  widgets::SetAccessibleName(redeem_, l.redeem());
  redeem_.signal_clicked().connect([this] {
    if (!redeeming_) tasks_.Spawn(redeemGiftCard());
  });
  inner->append(redeem_);
  content_.set_child(*inner);
  content_.set_transition_type(Gtk::RevealerTransitionType::SLIDE_DOWN);
  append(content_);
  // The redeem button has no child until this first paint gives it its face.
  Repaint();
}

// A request still waiting holds its own reference to this flag and sees false once the box has
// gone.
ProfileGiftCardRedeem::~ProfileGiftCardRedeem() { *alive_ = false; }

void ProfileGiftCardRedeem::Repaint() {
  const auto& l = AppLocalizations::of();
  content_.set_reveal_child(expanded_);
  arrow_->set_from_icon_name(expanded_ ? "pan-up-symbolic" : "pan-down-symbolic");
  // The face is built anew on each call; set_child drops the previous one.
  auto* face = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  face->set_halign(Gtk::Align::CENTER);
  if (redeeming_) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_size_request(16, 16);
    spinner->start();
    face->append(*spinner);
  } else {
    face->append(*AccountIcon("emblem-favorite-symbolic", 18));
  }
  face->append(*Gtk::make_managed<Gtk::Label>(l.redeem()));
  redeem_.set_child(*face);
  redeem_.set_sensitive(!redeeming_);
}

ui::Task<void> ProfileGiftCardRedeem::redeemGiftCard() {
  const auto& l = AppLocalizations::of();
  // Trimmed before the test, so blanks alone are refused before the spinner appears or a request
  // is made.
  const std::string code = ui::Trim(std::string(code_.get_text()));
  if (code.empty()) {
    if (links_.showMessage) links_.showMessage(l.pleaseInputGiftCardCode());
    co_return;
  }
  // Copied before the first wait, because alive_ itself cannot be read once the box is destroyed.
  std::shared_ptr<bool> alive = alive_;
  redeeming_ = true;
  Repaint();
  // The switch is read at each redemption, so a changed configuration takes effect without
  // rebuilding the box. An absent value counts as 0 and selects the older endpoint.
  const bool newer = pages::RemoteSwitch(container_, "exchange").value_or(0) == 2;
  auto redeemed = newer ? co_await app::redeemXboardGiftCard(account_.api(), code)
                        : co_await app::redeemGiftCard(account_.api(), code);
  if (!*alive) co_return;
  if (redeemed && *redeemed) {
    if (links_.showMessage) links_.showMessage(l.redeemGiftCardSuccess());
    code_.set_text("");
    // Runs while redeeming_ is still true and before the last Repaint, so the owner's action must
    // not destroy the box on the spot.
    if (links_.onRedeemed) links_.onRedeemed();
  } else if (!redeemed && links_.showMessage) {
    // The field is left as typed after an error, so the user can correct the code and try again.
    links_.showMessage(redeemed.error().Message());
  }
  redeeming_ = false;
  Repaint();
}

}  // namespace zelk::app::account
