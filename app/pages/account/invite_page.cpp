/*
 * Shows the account's balances, invitation statistics, codes and commission records, and runs the
 * actions on them. The state lives in members, and Repaint rebuilds the whole body from it, so the
 * stored widget pointers hold only until the next Repaint. Requests run as coroutines on tasks_;
 * those that go on to use the page after a wait copy alive_ first and test it. Dialog requests
 * also test an open flag, since their widgets go with the dialog. A successful withdrawal,
 * transfer or new code leads to FetchData, which brings in the new figures.
 */
#include "app/pages/account/invite_page.h"

#include <gdkmm/clipboard.h>
#include <gdkmm/display.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stringlist.h>

#include <cmath>
#include <cstdlib>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/account/account_sheet.h"
#include "app/pages/account/account_text.h"
#include "app/pages/account/account_widgets.h"
#include "app/pages/account/invite_qr.h"
#include "app/pages/page_style.h"
#include "app/pages/shop/shop_links.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/session_auth.h"
#include "app/panel/shop_money.h"
#include "app/panel/withdraw_config.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::account {
namespace {

using widgets::CssColor;
using Clock = std::chrono::steady_clock;

void InstallInviteCss() {
  pages::InstallPageCss("account-invite", [] {
    const auto& s = widgets::Scheme();
    // The selectors hang on .zk-invite, so the dialogs, which are built apart from the page's
    // body, put that class on their own boxes to get these styles.
    return ".zk-invite label { color: " + CssColor(s.onSurface) + "; }\n" +
           ".zk-invite .zk-invite-card { padding: 16px; border-radius: 12px; background: " +
           CssColor(s.surfaceContainerLow) + "; border: 1px solid " + CssColor(s.outlineVariant) + "; }\n" +
           ".zk-invite .zk-invite-tile { padding: 12px; border-radius: 8px; background: " +
           CssColor(s.surfaceContainerHigh) + "; }\n" +
           ".zk-invite label.zk-invite-value { font-size: 18px; font-weight: 700; }\n"
           ".zk-invite label.zk-invite-head { font-weight: 700; }\n"
           ".zk-invite label.zk-invite-code { font-family: monospace; font-weight: 600; font-size: 15px; }\n"
           ".zk-invite .zk-dim, .zk-invite label.zk-dim { color: " +
           CssColor(s.onSurfaceVariant) + "; font-size: 12px; }\n" +
           ".zk-invite .zk-invite-error, .zk-invite label.zk-invite-error { color: " + CssColor(s.error) + "; }\n" +
           ".zk-invite button.zk-round { border-radius: 20px; min-width: 36px; min-height: 36px; padding: 0; }\n"
           ".zk-invite togglebutton.zk-invite-tabbtn { border-radius: 0; border: none; background: none; padding: 8px; "
           "}\n"
           ".zk-invite togglebutton.zk-invite-tabbtn:checked { border-bottom: 2px solid " +
           CssColor(s.primary) + "; }\n" +
           ".zk-invite togglebutton.zk-invite-tabbtn:checked label { color: " + CssColor(s.primary) + "; }\n" +
           ".zk-invite .zk-invite-qr-failed { background: " + CssColor(s.errorContainer) + "; border-radius: 8px; }\n" +
           ".zk-invite .zk-invite-qr-failed label, .zk-invite .zk-invite-qr-failed image { color: " +
           CssColor(s.error) + "; }\n";
  });
}

Gtk::Widget* Spinner() {
  auto* s = Gtk::make_managed<Gtk::Spinner>();
  s->set_size_request(28, 28);
  s->start();
  return AccountCentered(s);
}

// A label with an icon in front, on one row.
Gtk::Box* IconRow(const char* icon, Gtk::Widget* text, int size = 18) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  row->append(*AccountIcon(icon, size));
  row->append(*text);
  return row;
}

Gtk::Button* IconButton(const char* icon, const std::string& text, const std::string& classes) {
  auto* b = shop::MakeButton("", classes);
  b->set_child(*IconRow(icon, AccountLabel(text)));
  // The child is a row and not a plain label, so the text is also given as the accessible name.
  widgets::SetAccessibleName(*b, text);
  return b;
}

Gtk::Widget* Tile(const char* icon, const std::string& label, const std::string& value) {
  auto* tile = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  tile->add_css_class("zk-invite-tile");
  tile->set_hexpand(true);
  tile->append(*IconRow(icon, AccountLabel(label, "zk-dim"), 16));
  tile->append(*AccountLabel(value, "zk-invite-value"));
  return tile;
}

Gtk::Box* TwoTiles(Gtk::Widget* a, Gtk::Widget* b) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  // Homogeneous, so both halves get equal width whatever they hold; the account card uses the same
  // row for its two buttons.
  row->set_homogeneous(true);
  row->append(*a);
  row->append(*b);
  return row;
}

Gtk::Widget* ErrorView(const std::string& text, std::function<void()> retry) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  auto* label = AccountLabel(text, "zk-invite-error", true);
  // Justification centres wrapped lines among themselves and xalign places the text block within
  // the label; a centred message needs both.
  label->set_justify(Gtk::Justification::CENTER);
  label->set_xalign(0.5);
  column->append(*label);
  auto* again = IconButton("view-refresh-symbolic", AppLocalizations::of().retry(), "zk-filled");
  again->set_halign(Gtk::Align::CENTER);
  again->signal_clicked().connect(retry);
  column->append(*again);
  column->set_margin(24);
  return AccountCentered(column);
}

// A panel that sends fewer figures gives 0 for the rest instead of a read past the end.
// StatisticsCard takes index 0 as the invitation count, 1 as the total commission, 2 as the
// pending commission and 3 as the rate.
int64_t Stat(const InviteCodeResponse& r, size_t i) { return i < r.stat.size() ? r.stat[i] : 0; }

// A typed amount in currency units: a finite decimal number, nothing after it.
std::optional<double> ParseAmount(const std::string& text) {
  const std::string t = ui::Trim(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod stops at the first character it cannot use, so comparing end with the end of the text
  // rejects "12abc" as well as "abc". It also accepts "inf" and "nan", which isfinite turns away.
  // "-5" passes here; the caller checks the sign.
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The balance line of both dialogs.
Gtk::Label* BalanceLine(int64_t commission) {
  return AccountLabel(AppLocalizations::of().currentCommissionBalance() + ":" + formatInvitePrice(commission), "",
                      true);
}

// A dialog's spinner (appended to the box) and its two actions, both off while a request runs;
// the row goes below the fields once the confirmation is wired.
struct DialogActions {
  Gtk::Button* confirm = nullptr;
  Gtk::Box* row = nullptr;
  // Called with true when a request starts, and with false when it fails and the dialog stays
  // open.
  std::function<void(bool)> submitting;
};

DialogActions MakeDialogActions(Gtk::Box& box, const std::string& confirmText,
                                const std::function<void(std::optional<bool>)>& close) {
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->set_visible(false);
  // Appended at once, so the spinner stands above the action row, which the caller appends later.
  box.append(*spinner);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  row->set_halign(Gtk::Align::END);
  auto* cancel = shop::MakeButton(AppLocalizations::of().cancel(), "zk-text");
  auto* confirm = shop::MakeButton(confirmText, "zk-filled");
  cancel->signal_clicked().connect([close] { close(false); });
  row->append(*cancel);
  row->append(*confirm);
  // The function keeps bare pointers to the two buttons and the spinner, which belong to the
  // dialog. It may be called only while the dialog is open, which is why the request tasks test
  // their open flag before submitting(false).
  return {confirm, row, [cancel, confirm, spinner](bool on) {
            cancel->set_sensitive(!on);
            confirm->set_sensitive(!on);
            spinner->set_visible(on);
            if (on)
              spinner->start();
            else
              spinner->stop();
          }};
}

// A commission dialog: its title and the balance line, then what `fill` adds.
ui::Future<std::optional<bool>> CommissionDialog(
    widgets::ModalHost& host, const std::string& title, int64_t commission,
    const std::function<void(Gtk::Box&, std::function<void(std::optional<bool>)>)>& fill) {
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::dialog;
  // The builder captures by reference, title and fill included, so it has to run before this
  // function returns. What a handler needs later must be copied into its own captures, as both
  // dialogs do in their confirm handlers.
  return widgets::ShowModal<bool>(host, o, [&](std::function<void(std::optional<bool>)> close) -> Gtk::Widget* {
    auto* box = shop::MakeDialogBox(8);
    box->add_css_class("zk-invite");
    box->append(*shop::MakeLabel(title, "zk-shop-name"));
    box->append(*BalanceLine(commission));
    fill(*box, std::move(close));
    return box;
  });
}

}  // namespace

InviteCodePage::InviteCodePage(PanelAccount& account, InviteLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), account_(account), links_(std::move(links)) {
  InstallInviteCss();
  shop::InstallShopCss();
  add_css_class("zk-invite");
  set_vexpand(true);
  body_.set_vexpand(true);
  append(body_);
  // Gives the body its first content, whatever time FetchData takes to get going.
  Repaint();
  tasks_.Spawn(FetchData());
}

// Coroutines still waiting share this flag; false tells them to end without touching the page.
InviteCodePage::~InviteCodePage() { *alive_ = false; }

ui::Task<void> InviteCodePage::refresh() {
  // The records are fetched again only if they were loaded before, and as a separate task. The
  // refresh itself finishes with FetchData, possibly while the records are still on their way.
  if (records_) tasks_.Spawn(FetchCommissionRecords());
  co_await FetchData();
}

void InviteCodePage::Message(const std::string& text) {
  if (links_.showMessage) links_.showMessage(text);
}

void InviteCodePage::Brief(const std::string& text) {
  if (links_.showBrief)
    links_.showBrief(text);
  else
    Message(text);
}

std::string InviteCodePage::inviteLinkOf(const std::string& code) const {
  InviteLinkInput in = links_.linkInput ? links_.linkInput() : InviteLinkInput{};
  // The base is read from the client at each call and replaces whatever linkInput filled in, so
  // links follow the address in use. Without linkInput the input counts as not configured, and the
  // link is built from that base.
  in.apiBase = account_.api().clientBaseUrl();
  return generateInviteLink(in, code);
}

Gtk::Button* InviteCodePage::copyButtonOf(const std::string& code) const {
  // Null for a code that has no row at present: while a spinner, an error or the commission tab is
  // shown, the map is empty.
  auto it = copy_buttons_.find(code);
  return it == copy_buttons_.end() ? nullptr : it->second;
}

Gtk::Button* InviteCodePage::qrButtonOf(const std::string& code) const {
  auto it = qr_buttons_.find(code);
  return it == qr_buttons_.end() ? nullptr : it->second;
}

// Loads the codes and then the user, and stores them only when both have arrived, so codes from
// one load do not stand beside balances from another. The user is not requested when the codes
// fail. Either error lands in failure and is handled once, below.
ui::Task<void> InviteCodePage::FetchData() {
  // The coroutine's own reference to the flag: alive_ goes with the page, but this copy can still
  // be read afterwards.
  std::shared_ptr<bool> alive = alive_;
  loading_ = true;
  error_.reset();
  Repaint();
  std::optional<ui::Error> failure;
  auto codes = co_await fetchInviteCodes(account_.api(), account_.davive());
  if (!*alive) co_return;
  std::optional<UserInfoResponse> user;
  if (codes) {
    auto info = co_await account_.subscribe().fetchUserInfo();
    if (!*alive) co_return;
    if (info)
      user = std::move(*info);
    else
      failure = std::move(info.error());
  } else {
    failure = std::move(codes.error());
  }
  if (failure) {
    // A session that is no longer valid leads to the sign-in instead of the error view. Nothing of
    // the page is touched after this wait, so no alive test follows it.
    if (isSessionInvalidApiError(*failure)) {
      co_await account_.session().navigateToLoginAfterSessionExpired();
      co_return;  // the spinner stays while the page leaves for the sign-in
    }
    error_ = failure->Message();
    // Cleared before Repaint, which tests loading_ first and would otherwise go on showing the
    // spinner instead of the error.
    loading_ = false;
    Repaint();
    co_return;
  }
  data_ = std::move(*codes);
  // user holds a value here: without one, failure was set and the function has already returned.
  user_ = user->data;
  loading_ = false;
  Repaint();
}

// Has its own loading flag and error, so a failure here replaces only the commission tab and
// leaves codes and balances standing. Records from an earlier load stay in records_, but the error
// view hides them until another fetch clears the error.
ui::Task<void> InviteCodePage::FetchCommissionRecords() {
  std::shared_ptr<bool> alive = alive_;
  commission_loading_ = true;
  commission_error_.reset();
  Repaint();
  auto records = co_await fetchCommissionDetails(account_.api());
  if (!*alive) co_return;
  if (records)
    records_ = std::move(*records);
  else
    commission_error_ = records.error().Message();
  commission_loading_ = false;
  Repaint();
}

void InviteCodePage::TabChanged(int index) {
  tab_ = index;
  // The records load on the first visit to their tab. Both branches lead to a Repaint, since the
  // fetch paints its own spinner. After a failed first load records_ is still empty, so coming
  // back to the tab asks again.
  if (index == 1 && !records_ && !commission_loading_)
    tasks_.Spawn(FetchCommissionRecords());
  else
    Repaint();
}

ui::Task<void> InviteCodePage::CreateCode() {
  const auto& l = AppLocalizations::of();
  const auto now = Clock::now();
  // Presses less than 3 s after the last accepted one are refused, and a refused press does not
  // move the mark: accepted at 0 s, refused at 2 s, accepted at 3 s. The steady clock ignores
  // changes of the system time.
  if (last_create_ && now - *last_create_ < std::chrono::seconds(3)) {
    Message(l.createInviteCodeBusy());
    co_return;
  }
  // Marked before the request, so a failed attempt counts towards the 3 s as well.
  last_create_ = now;
  std::shared_ptr<bool> alive = alive_;
  loading_ = true;
  error_.reset();
  Repaint();
  auto created = co_await createInviteCode(account_.api());
  if (!*alive) co_return;
  if (!created) {
    // The error view takes over the body. Its Retry runs FetchData, so it reloads the list and
    // does not send the creation again.
    error_ = created.error().Message();
    loading_ = false;
    Repaint();
    Message(l.createInviteCodeFailed() + ": " + created.error().Message());
    co_return;
  }
  co_await FetchData();
  // FetchData also returns when the page was closed during its wait, hence this second test. The
  // message is about the creation, so it appears even if the reload ended in an error.
  if (*alive) Message(l.createInviteCodeSuccess());
}

void InviteCodePage::CopyCode(const std::string& code) {
  const auto& l = AppLocalizations::of();
  const InviteLinkInput in = links_.linkInput ? links_.linkInput() : InviteLinkInput{};
  // Copying needs the remote configuration, which decides the form: without an InviteLink the bare
  // code is copied, otherwise the link with the code in it. ShowQr differs, as it encodes whatever
  // inviteLinkOf returns.
  if (!in.configured) {
    Message(l.copyInviteCodeFailed() + ": " + l.cannotGetConfigError());
    return;
  }
  const std::string text = in.inviteLink.empty() ? code : inviteLinkOf(code);
  get_clipboard()->set_text(text);
  Message(l.copyInviteCodeSuccess());
}

// Takes the code by value, since the coroutine outlives the click that started it. It waits until
// the dialog has closed and then clears open, so that a save still under way leaves the card and
// the close function alone.
ui::Task<void> InviteCodePage::ShowQr(std::string code) {
  const auto& l = AppLocalizations::of();
  widgets::ModalHost* host = widgets::ModalHost::Of(*this);
  if (!host) co_return;
  std::shared_ptr<bool> alive = alive_;
  const std::string link = inviteLinkOf(code);
  auto open = std::make_shared<bool>(true);
  InviteQrCard* card = nullptr;
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::dialog;
  // The builder reaches this coroutine's locals by reference; they live in its frame, which waits
  // for the dialog to close. The save handler takes copies, the card pointer among them, because
  // its task can run on after that.
  auto shown = widgets::ShowModal<bool>(*host, o, [&](std::function<void(std::optional<bool>)> close) -> Gtk::Widget* {
    auto* box = shop::MakeDialogBox(16);
    box->add_css_class("zk-invite");
    box->set_size_request(300, -1);
    box->append(*shop::MakeLabel(l.qrcode(), "zk-shop-name"));
    auto* overlay = Gtk::make_managed<Gtk::Overlay>();
    card = Gtk::make_managed<InviteQrCard>(link);
    overlay->set_child(*card);
    // The card is created even when the link could not be encoded, and the failure notice is then
    // laid over it.
    if (!card->encoded()) {
      auto* failed = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
      failed->set_size_request(200, 200);
      failed->set_halign(Gtk::Align::CENTER);
      failed->set_valign(Gtk::Align::CENTER);
      failed->append(*AccountCentered(AccountIcon("dialog-error-symbolic", 48)));
      auto* text = AccountLabel(l.qrCodeGenerationFailed(), "zk-invite-error", true);
      text->set_xalign(0.5);
      failed->append(*text);
      overlay->add_overlay(*failed);
    }
    overlay->set_halign(Gtk::Align::CENTER);
    box->append(*overlay);
    auto* hint = AccountLabel(l.scanQrCodeOrSaveImage(), "zk-dim", true);
    hint->set_justify(Gtk::Justification::CENTER);
    hint->set_xalign(0.5);
    box->append(*hint);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->set_halign(Gtk::Align::END);
    auto* cancel = shop::MakeButton(l.cancel(), "zk-text");
    cancel->signal_clicked().connect([close] { close(false); });
    auto* save = IconButton("document-save-symbolic", l.save(), "zk-filled");
    save->signal_clicked().connect([this, alive, open, code, shownCard = card, closeFn = close] {
      // The inner lambda captures nothing and gets everything as parameters. Those are copied into
      // the coroutine's frame, whereas captures would die with the temporary lambda at the end of
      // this statement.
      tasks_.Spawn([](InviteCodePage* self, std::shared_ptr<bool> alive, std::shared_ptr<bool> open, std::string code,
                      InviteQrCard* card, std::function<void(std::optional<bool>)> close) -> ui::Task<void> {
        const auto& l = AppLocalizations::of();
        co_await ui::Delay(std::chrono::milliseconds(100));
        // The dialog may have closed during the delay and taken the card with it, so both flags
        // are tested before card is used.
        if (!*alive || !*open) co_return;
        const std::string png = card->renderPng();
        if (png.empty() || !self->links_.picker) co_return;
        auto saved = co_await self->links_.picker->saveFile("invite_code_" + code + ".png", png);
        // Saving can take as long as the user likes, so page and dialog are tested again; if
        // either has gone, the result is not shown.
        if (!*alive || !*open) co_return;
        close(true);
        if (!saved)
          self->Message(l.save() + "失败: " + saved.error().Message());
        else
          self->Message(l.save() + (*saved ? "成功" : "失败"));
      }(this, alive, open, code, shownCard, closeFn));
    });
    row->append(*cancel);
    row->append(*save);
    box->append(*row);
    return box;
  });
  (void)co_await std::move(shown);
  *open = false;
}

// Runs either commission dialog under two guards, kept separately for each kind: at least 2 s
// between accepted presses, then one dialog at a time. A press 1 s after the last accepted one
// gets a short notice. One after 5 s with that dialog still open is ignored and does not move the
// mark.
ui::Task<void> InviteCodePage::Guarded(bool transfer) {
  const auto& l = AppLocalizations::of();
  auto& last = transfer ? last_transfer_ : last_withdraw_;
  bool& running = transfer ? transferring_ : withdrawing_;
  const auto now = Clock::now();
  if (last && now - *last < std::chrono::seconds(2)) {
    Brief(l.operationTooFrequent());
    co_return;
  }
  if (running) co_return;
  last = now;
  // Stays true until the dialog has closed and not only during a request, so the button is off and
  // shows its spinner all that time.
  running = true;
  RepaintMoveButtons();
  std::shared_ptr<bool> alive = alive_;
  if (transfer)
    co_await ShowTransferDialog();
  else
    co_await ShowWithdrawDialog();
  // The references above point into the page, so neither they nor the members may be used before
  // this test.
  if (!*alive) co_return;
  (transfer ? transferring_ : withdrawing_) = false;
  RepaintMoveButtons();
}

// Fetches the panel's withdrawal settings first and opens the dialog only with at least one method
// to offer. A failed request shows its error, an answer without a methods array names that field,
// and an empty array is reported as withdrawal being disabled.
ui::Task<void> InviteCodePage::ShowWithdrawDialog() {
  const auto& l = AppLocalizations::of();
  std::shared_ptr<bool> alive = alive_;
  auto config = co_await fetchWithdrawConfig(account_.api(), account_.davive());
  if (!*alive) co_return;
  // Points into config, which lives in this coroutine's frame, so config must not be changed or
  // moved while methods is in use.
  const ui::Json* methods =
      config && config->is_object() && config->contains("withdraw_methods") ? &(*config)["withdraw_methods"] : nullptr;
  if (!methods || !methods->is_array()) {
    Message(l.getWithdrawConfigFailed() + ":" + (config ? std::string("withdraw_methods") : config.error().Message()));
    co_return;
  }
  if (methods->empty()) {
    Message(l.disableWithdraw());
    co_return;
  }
  std::vector<Glib::ustring> names;
  // Each entry gets a name, a non-string one as its JSON text (the number 5 becomes "5"), so
  // positions in the drop-down match positions in names.
  for (const auto& m : *methods) names.push_back(m.is_string() ? m.get<std::string>() : m.dump());
  widgets::ModalHost* host = widgets::ModalHost::Of(*this);
  if (!host) co_return;
  auto open = std::make_shared<bool>(true);
  const int64_t commission = user_ ? user_->commissionBalance : 0;
  auto shown = CommissionDialog(
      *host, l.withdraw(), commission, [&](Gtk::Box& box, std::function<void(std::optional<bool>)> close) {
        box.append(*AccountLabel(l.collectionMethod(), "zk-dim"));
        auto* method = Gtk::make_managed<Gtk::DropDown>(Gtk::StringList::create(names));
        method->set_selected(0);
        widgets::SetAccessibleName(*method, l.collectionMethod());
        box.append(*method);
        box.append(*AccountLabel(l.collectionAccount(), "zk-dim"));
        auto* account = Gtk::make_managed<Gtk::Entry>();
        widgets::SetAccessibleName(*account, l.collectionAccount());
        box.append(*account);
        auto* complaint = AccountLabel("", "zk-invite-error", true);
        complaint->set_visible(false);
        box.append(*complaint);
        // A change in either field takes the complaint away, so it does not linger beside input
        // that is being corrected.
        method->property_selected().signal_changed().connect([complaint] { complaint->set_visible(false); });
        account->signal_changed().connect([complaint] { complaint->set_visible(false); });
        DialogActions actions = MakeDialogActions(box, l.confirmWithdraw(), close);
        actions.confirm->signal_clicked().connect(
            [this, alive, open, close, method, account, complaint, submitting = actions.submitting, names] {
              const auto& l = AppLocalizations::of();
              const std::string text = ui::Trim(std::string(account->get_text()));
              if (text.empty()) {
                complaint->set_text(l.pleaseInputCollectionAccount());
                complaint->set_visible(true);
                return;
              }
              complaint->set_visible(false);
              submitting(true);
              // GTK reports a position beyond the list when nothing is selected, and the first
              // name is used then. front() is valid because an empty list has already returned
              // above.
              const guint at = method->get_selected();
              const std::string chosen = at < names.size() ? std::string(names[at]) : std::string(names.front());
              tasks_.Spawn([](InviteCodePage* self, std::shared_ptr<bool> alive, std::shared_ptr<bool> open,
                              std::function<void(std::optional<bool>)> close, std::function<void(bool)> submitting,
                              std::string account, std::string method) -> ui::Task<void> {
                const auto& l = AppLocalizations::of();
                auto sent = co_await submitWithdraw(self->account_.api(), account, method);
                // close and submitting act on the dialog and self is the page, so none of them may
                // be used once either has gone.
                if (!*alive || !*open) co_return;
                if (sent && *sent) {
                  close(true);
                  self->Message(l.withdrawSubmit());
                  // Reloads the codes and the user as a separate task of the page, so the
                  // commission balance shown is up to date.
                  self->tasks_.Spawn(self->FetchData());
                  co_return;
                }
                // The dialog stays open with its entries and gets its buttons back for another
                // try. The error's own text is added only when the request failed; an answer of
                // false shows the general message.
                submitting(false);
                self->Message(sent ? l.withdrawFailed() : l.withdrawFailed() + ":" + sent.error().Message());
              }(this, alive, open, close, submitting, text, chosen));
            });
        box.append(*actions.row);
      });
  (void)co_await std::move(shown);
  *open = false;
}

ui::Task<void> InviteCodePage::ShowTransferDialog() {
  const auto& l = AppLocalizations::of();
  widgets::ModalHost* host = widgets::ModalHost::Of(*this);
  if (!host) co_return;
  std::shared_ptr<bool> alive = alive_;
  auto open = std::make_shared<bool>(true);
  // Taken when the dialog opens, so the balance line and the limit tested on confirming are the
  // same figure. It is 0 when no user is loaded.
  const int64_t commission = user_ ? user_->commissionBalance : 0;
  auto shown = CommissionDialog(
      *host, l.transferToBalance(), commission, [&](Gtk::Box& box, std::function<void(std::optional<bool>)> close) {
        box.append(*AccountLabel(l.amountToTransfer(), "zk-dim"));
        auto* field = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
        field->append(*AccountLabel(currentCurrencySymbol()));
        auto* amount = Gtk::make_managed<Gtk::Entry>();
        amount->set_hexpand(true);
        amount->set_input_purpose(Gtk::InputPurpose::NUMBER);
        widgets::SetAccessibleName(*amount, l.amountToTransfer());
        field->append(*amount);
        box.append(*field);
        DialogActions actions = MakeDialogActions(box, l.confirmTransfer(), close);
        actions.confirm->signal_clicked().connect(
            [this, alive, open, close, amount, submitting = actions.submitting, commission] {
              const auto& l = AppLocalizations::of();
              const auto value = ParseAmount(std::string(amount->get_text()));
              // Zero and negative amounts are refused together with unreadable ones, and the
              // dialog stays open for a new entry.
              if (!value || *value <= 0) {
                Message(l.pleaseInputAmount());
                return;
              }
              // The balance is in cents and the typed amount in currency units: 1234 cents allow
              // up to 12.34.
              if (*value > static_cast<double>(commission) / 100.0) {
                Message(l.amountMoreThanBalance());
                return;
              }
              submitting(true);
              // Rounded and not truncated: 0.29 * 100 is 28.999999999999996 in binary floating
              // point and must become 29 cents, not 28.
              const int64_t cents = std::llround(*value * 100);
              tasks_.Spawn([](InviteCodePage* self, std::shared_ptr<bool> alive, std::shared_ptr<bool> open,
                              std::function<void(std::optional<bool>)> close, std::function<void(bool)> submitting,
                              int64_t cents) -> ui::Task<void> {
                const auto& l = AppLocalizations::of();
                auto moved = co_await transferCommission(self->account_.api(), cents);
                if (!*alive || !*open) co_return;
                // Only an answer of true closes the dialog and reloads the page; false or an error
                // leaves the typed amount in place.
                if (moved && *moved) {
                  close(true);
                  self->Message(l.transferSuccess());
                  self->tasks_.Spawn(self->FetchData());
                  co_return;
                }
                submitting(false);
                self->Message(moved ? l.transferFailed() : l.transferFailed() + ": " + moved.error().Message());
              }(this, alive, open, close, submitting, cents));
            });
        box.append(*actions.row);
      });
  (void)co_await std::move(shown);
  *open = false;
}

// Redraws the two buttons in place from the running flags and the loaded balance, so opening or
// closing a dialog does not rebuild the page. Both are off while the commission balance is 0 or no
// user is loaded; a running flag switches off only its own button.
void InviteCodePage::RepaintMoveButtons() {
  const auto& l = AppLocalizations::of();
  const bool movable = user_ && user_->commissionBalance != 0;
  auto paint = [&](Gtk::Button* b, bool running, const char* icon, const std::string& text) {
    // Null while the body shows a spinner or an error. If the page is rebuilt while a dialog is
    // open, AccountCard calls this again and the new buttons pick up the running flag.
    if (!b) return;
    Gtk::Widget* lead = nullptr;
    if (running) {
      auto* s = Gtk::make_managed<Gtk::Spinner>();
      s->start();
      lead = s;
    } else {
      lead = AccountIcon(icon, 18);
    }
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->set_halign(Gtk::Align::CENTER);
    row->append(*lead);
    row->append(*AccountLabel(text));
    b->set_child(*row);
    b->set_sensitive(movable && !running);
  };
  paint(transfer_, transferring_, "media-playlist-shuffle-symbolic", l.transfer());
  paint(withdraw_, withdrawing_, "go-next-symbolic", l.withdraw());
}

// Reads user_ without a test, so call it only when user_ is set, as Repaint does.
Gtk::Widget* InviteCodePage::AccountCard() {
  const auto& l = AppLocalizations::of();
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  card->add_css_class("zk-invite-card");
  card->append(*IconRow("auth-smartcard-symbolic", AccountLabel(l.accountInfo(), "zk-invite-head")));
  card->append(
      *TwoTiles(Tile("auth-smartcard-symbolic", l.balance(), formatInvitePrice(user_->balance)),
                Tile("emblem-favorite-symbolic", l.commissionBalance(), formatInvitePrice(user_->commissionBalance))));
  // Created empty, as RepaintMoveButtons supplies icon and text. That child is replaced at each
  // redraw, so the accessible names are set on the buttons themselves.
  transfer_ = shop::MakeButton("", "zk-outlined");
  withdraw_ = shop::MakeButton("", "zk-filled");
  widgets::SetAccessibleName(*transfer_, l.transfer());
  widgets::SetAccessibleName(*withdraw_, l.withdraw());
  transfer_->signal_clicked().connect([this] { tasks_.Spawn(Guarded(true)); });
  withdraw_->signal_clicked().connect([this] { tasks_.Spawn(Guarded(false)); });
  RepaintMoveButtons();
  card->append(*TwoTiles(transfer_, withdraw_));
  return card;
}

// Needs data_ to be set. Count and rate print as plain numbers and the two commissions as cents:
// stat values 12, 5000, 1250 and 10 read as 12 invitations, 50.00 in total, 12.50 pending and 10%,
// the money with its currency symbol.
Gtk::Widget* InviteCodePage::StatisticsCard() {
  const auto& l = AppLocalizations::of();
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  card->add_css_class("zk-invite-card");
  card->append(*IconRow("x-office-spreadsheet-symbolic", AccountLabel(l.inviteStatistics(), "zk-invite-head")));
  card->append(*TwoTiles(Tile("system-users-symbolic", l.inviteCount(), std::to_string(Stat(*data_, 0))),
                         Tile("emblem-default-symbolic", l.commissionRate(), std::to_string(Stat(*data_, 3)) + "%")));
  card->append(*TwoTiles(Tile("emblem-favorite-symbolic", l.totalCommission(), formatInvitePrice(Stat(*data_, 1))),
                         Tile("alarm-symbolic", l.pendingCommission(), formatInvitePrice(Stat(*data_, 2)))));
  return card;
}

Gtk::Widget* InviteCodePage::BuildCodesTab() {
  const auto& l = AppLocalizations::of();
  auto* tab = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  auto* head =
      IconRow("insert-link-symbolic",
              AccountLabel(l.inviteCodeList() + " (" + std::to_string(data_->codes.size()) + ")", "zk-invite-head"));
  create_ = nullptr;
  // Nine codes still leave the create button in place; with ten it is left out and create_ stays
  // null.
  if (data_->codes.size() < 10) {
    auto* spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_hexpand(true);
    head->append(*spacer);
    create_ = IconButton("list-add-symbolic", l.createInviteCode(), "zk-filled");
    create_->set_sensitive(!loading_);
    create_->signal_clicked().connect([this] { tasks_.Spawn(CreateCode()); });
    head->append(*create_);
  }
  tab->append(*head);
  if (data_->codes.empty()) {
    auto* none = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    none->append(*AccountIcon("action-unavailable-symbolic", 40));
    none->append(*AccountLabel(l.noInviteCode()));
    tab->append(*AccountCentered(none));
    return tab;
  }
  auto* list = AccountScrolledList(*tab, 8, 0);
  for (const InviteCode& c : data_->codes) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    row->add_css_class("zk-invite-tile");
    row->append(*AccountIcon("insert-link-symbolic", 20));
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    texts->set_hexpand(true);
    texts->append(*AccountLabel(c.code, "zk-invite-code"));
    texts->append(
        *IconRow("alarm-symbolic", AccountLabel(formatPanelTime(c.createdAt, "%Y-%m-%d %H:%M"), "zk-dim"), 14));
    row->append(*texts);
    auto* qr = Gtk::make_managed<Gtk::Button>();
    qr->set_icon_name("view-grid-symbolic");
    qr->add_css_class("zk-round");
    widgets::SetAccessibleName(*qr, l.qrcode());
    // The handler keeps its own copy of the code, because c refers into data_, which the next load
    // replaces.
    qr->signal_clicked().connect([this, code = c.code] { tasks_.Spawn(ShowQr(code)); });
    row->append(*qr);
    auto* copy = Gtk::make_managed<Gtk::Button>();
    copy->set_icon_name("edit-copy-symbolic");
    copy->add_css_class("zk-round");
    widgets::SetAccessibleName(*copy, l.copyInviteCode());
    copy->signal_clicked().connect([this, code = c.code] { CopyCode(code); });
    row->append(*copy);
    // A tap elsewhere on the row copies too.
    auto click = Gtk::GestureClick::create();
    click->signal_released().connect([this, code = c.code](int, double, double) { CopyCode(code); });
    // The gesture sits on the text column, which takes the row's free width, and not on the row
    // itself, so a click on a round button does not copy as well.
    texts->add_controller(click);
    // Kept for copyButtonOf and qrButtonOf until the next Repaint clears both maps.
    copy_buttons_[c.code] = copy;
    qr_buttons_[c.code] = qr;
    list->append(*row);
  }
  return tab;
}

Gtk::Widget* InviteCodePage::BuildCommissionTab() {
  const auto& l = AppLocalizations::of();
  // The order of these tests is the order of precedence: loading hides an older error or list, an
  // error hides older records, and absent and empty records look the same.
  if (commission_loading_) return Spinner();
  if (commission_error_) return ErrorView(*commission_error_, [this] { tasks_.Spawn(FetchCommissionRecords()); });
  if (!records_ || records_->data.empty()) {
    auto* none = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    none->append(*AccountIcon("document-open-recent-symbolic", 40));
    none->append(*AccountLabel(l.noCommissionRecords()));
    return AccountCentered(none);
  }
  auto* tab = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  tab->append(*IconRow(
      "document-open-recent-symbolic",
      AccountLabel(l.commissionRecords() + " (" + std::to_string(records_->data.size()) + ")", "zk-invite-head")));
  auto* list = AccountScrolledList(*tab, 8, 0);
  for (const CommissionRecord& r : records_->data) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    row->add_css_class("zk-invite-tile");
    row->append(*IconRow("alarm-symbolic", AccountLabel(formatPanelTime(r.createdAt, "%Y-%m-%d %H:%M"), "zk-dim"), 14));
    row->append(*TwoTiles(Tile("emblem-documents-symbolic", l.orderAmount(), formatInvitePrice(r.orderAmount)),
                          Tile("emblem-favorite-symbolic", l.commissionAmount(), formatInvitePrice(r.getAmount))));
    list->append(*row);
  }
  return tab;
}

void InviteCodePage::Repaint() {
  const auto& l = AppLocalizations::of();
  // Reset before the body is emptied, because managed widgets are destroyed once removed.
  // RepaintMoveButtons and the toggle handlers test these pointers for null before using them.
  create_ = transfer_ = withdraw_ = nullptr;
  codes_tab_ = commission_tab_ = nullptr;
  copy_buttons_.clear();
  qr_buttons_.clear();
  while (Gtk::Widget* c = body_.get_first_child()) body_.remove(*c);
  // Loading comes before the error and the error before the data, so figures from an earlier load
  // stay hidden until the current one has succeeded.
  if (loading_) {
    body_.append(*Spinner());
    return;
  }
  if (error_) {
    body_.append(*ErrorView(*error_, [this] { tasks_.Spawn(FetchData()); }));
    return;
  }
  if (!data_) {
    body_.append(*AccountCentered(AccountLabel(l.noMessage())));
    return;
  }
  auto* list = AccountScrolledList(body_, 16, 16);
  if (user_) list->append(*AccountCard());
  list->append(*StatisticsCard());
  auto* tabs = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  tabs->add_css_class("zk-invite-card");
  auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  bar->set_homogeneous(true);
  codes_tab_ = Gtk::make_managed<Gtk::ToggleButton>();
  commission_tab_ = Gtk::make_managed<Gtk::ToggleButton>();
  codes_tab_->set_child(*IconRow("insert-link-symbolic", AccountLabel(l.inviteCodeList())));
  commission_tab_->set_child(*IconRow("document-open-recent-symbolic", AccountLabel(l.commissionRecords())));
  widgets::SetAccessibleName(*codes_tab_, l.inviteCodeList());
  widgets::SetAccessibleName(*commission_tab_, l.commissionRecords());
  for (auto* t : {codes_tab_, commission_tab_}) {
    t->add_css_class("zk-invite-tabbtn");
    bar->append(*t);
  }
  // Grouped like radio buttons, so one tab is active at a time. The current tab is set before the
  // handlers are connected, so building the bar does not call TabChanged.
  commission_tab_->set_group(*codes_tab_);
  (tab_ == 0 ? codes_tab_ : commission_tab_)->set_active(true);
  // A switch toggles both buttons, and get_active picks the one turned on. TabChanged repaints and
  // so removes the very button whose signal is running; the idle call lets that signal finish
  // first. The page may be closed in between, hence the alive test.
  codes_tab_->signal_toggled().connect([this] {
    if (codes_tab_ && codes_tab_->get_active() && tab_ != 0)
      Glib::signal_idle().connect_once([this, alive = alive_] {
        if (*alive) TabChanged(0);
      });
  });
  commission_tab_->signal_toggled().connect([this] {
    if (commission_tab_ && commission_tab_->get_active() && tab_ != 1)
      Glib::signal_idle().connect_once([this, alive = alive_] {
        if (*alive) TabChanged(1);
      });
  });
  tabs->append(*bar);
  tabs->append(*Gtk::make_managed<Gtk::Separator>());
  Gtk::Widget* shown = tab_ == 0 ? BuildCodesTab() : BuildCommissionTab();
  // One minimum height for either tab in whatever state, so the card does not shrink around a
  // spinner or an empty note.
  shown->set_size_request(-1, 380);
  tabs->append(*shown);
  list->append(*tabs);
}

// The sheet's builder keeps account by reference, so the account must outlive the sheet; links is
// copied.
void openInviteCodePage(Gtk::Widget& context, PanelAccount& account, InviteLinks links) {
  (void)openSheetPage(context, AppLocalizations::of().inviteCodeManagement(), 450, [&account, links] {
    auto* page = Gtk::make_managed<InviteCodePage>(account, links);
    // Both functions hold a bare pointer to the page, so they may be called only while it exists.
    // The first reloads it, the second tells whether it is busy.
    SheetPage s{page, [page]() -> ui::Task<void> { co_await page->refresh(); }, [page] { return page->busy(); }};
    return s;
  });
}

}  // namespace zelk::app::account
