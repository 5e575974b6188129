/*
 * Shows support tickets in two pages, a list and a detail that opens in a sheet over it, plus the
 * dialog that creates a ticket. Both pages work alike: user actions and a poller start coroutines
 * that fetch, store the answer in members and call Repaint(), which rebuilds the view from those
 * members. Requests are numbered through answers_ so that a late answer cannot replace a newer
 * one, and after a wait the coroutines check a shared alive flag before touching the page. The
 * list also feeds the shared unread state and loads again once a detail closes.
 */
#include "app/pages/account/ticket_pages.h"

#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/overlay.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stringlist.h>
#include <gtkmm/textview.h>

#include <ctime>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/account/account_sheet.h"
#include "app/pages/account/account_text.h"
#include "app/pages/account/account_widgets.h"
#include "app/pages/account/ticket_unread_state.h"
#include "app/pages/page_style.h"
#include "app/pages/shop/shop_links.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/ticket_client.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/sheet/sheets.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::account {
namespace {

using widgets::CssColor;

void InstallTicketCss() {
  pages::InstallPageCss("account-tickets", [] {
    const auto& s = widgets::Scheme();
    // Gives a priority level's card head its two rules: the background at half opacity and the
    // label and icon colour. The class names must match those the list's Repaint() puts on the
    // head.
    auto tint = [&](const char* name, const colour::Color& bg, const colour::Color& fg) {
      return std::string(".zk-tickets .zk-ticket-head.") + name + " { background: " + CssColor(bg.withAlpha(0.5)) +
             "; }\n" + ".zk-tickets .zk-ticket-head." + name + " label, .zk-tickets .zk-ticket-head." + name +
             " image { color: " + CssColor(fg) + "; }\n";
    };
    return ".zk-tickets label { color: " + CssColor(s.onSurface) + "; }\n" +
           ".zk-tickets .zk-ticket-card { padding: 0; border-radius: 12px; background: " +
           CssColor(s.surfaceContainerLow) + "; border: 1px solid " + CssColor(s.outlineVariant) +
           "; box-shadow: 0 1px 3px " + CssColor(s.shadow.withAlpha(0.12)) + "; }\n" +
           ".zk-tickets .zk-ticket-head { padding: 8px 16px; border-radius: 12px 12px 0 0; }\n" +
           tint("level-2", s.errorContainer, s.onErrorContainer) +
           tint("level-1", s.secondaryContainer, s.onSecondaryContainer) +
           tint("level-0", s.primaryContainer, s.onPrimaryContainer) +
           ".zk-tickets .zk-ticket-body { padding: 16px; }\n"
           ".zk-tickets label.zk-ticket-subject { font-weight: 700; font-size: 16px; }\n"
           ".zk-tickets .zk-dim, .zk-tickets label.zk-dim { color: " +
           CssColor(s.onSurfaceVariant) + "; font-size: 12px; }\n" +
           ".zk-tickets .zk-unread-dot { min-width: 8px; min-height: 8px; border-radius: 4px; background: " +
           CssColor(s.error) + "; }\n" + ".zk-tickets .zk-chip { border-radius: 4px; padding: 4px 8px; background: " +
           CssColor(s.surfaceContainerHigh) + "; }\n" +
           ".zk-tickets .zk-chip.zk-open { background: " + CssColor(s.primaryContainer) + "; }\n" +
           ".zk-tickets .zk-bubble { border-radius: 8px; padding: 8px 12px; background: " +
           CssColor(s.surfaceContainerHigh) + "; }\n" +
           ".zk-tickets .zk-bubble label { color: " + CssColor(s.onSurfaceVariant) + "; }\n" +
           ".zk-tickets .zk-bubble.zk-mine { background: " + CssColor(s.primaryContainer) + "; }\n" +
           ".zk-tickets .zk-bubble.zk-mine label { color: " + CssColor(s.onPrimaryContainer) + "; }\n" +
           ".zk-tickets .zk-reply-bar { padding: 16px; background: " + CssColor(s.surface) +
           "; box-shadow: 0 -2px 8px " + CssColor(s.shadow.withAlpha(0.1)) + "; }\n" +
           ".zk-tickets .zk-ticket-error { color: " + CssColor(s.error) + "; }\n" +
           ".zk-tickets button.zk-ticket-fab { border-radius: 16px; padding: 12px 18px; background: " +
           CssColor(s.primary) + "; box-shadow: 0 3px 8px " + CssColor(s.shadow.withAlpha(0.25)) + "; }\n" +
           ".zk-tickets button.zk-ticket-fab label, .zk-tickets button.zk-ticket-fab image { color: white; }\n" +
           ".zk-tickets textview.zk-ticket-content { border: 1px solid " + CssColor(s.outline) +
           "; border-radius: 4px; padding: 8px; }\n";
  });
}

Gtk::Widget* TicketSpinner() {
  auto* s = Gtk::make_managed<Gtk::Spinner>();
  s->set_size_request(28, 28);
  s->set_vexpand(true);
  s->set_halign(Gtk::Align::CENTER);
  s->set_valign(Gtk::Align::CENTER);
  s->start();
  return s;
}

Gtk::Widget* TicketErrorView(const std::string& text, std::function<void()> retry) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  column->set_vexpand(true);
  column->set_valign(Gtk::Align::CENTER);
  column->set_margin(24);
  auto* label = AccountLabel(text, "zk-ticket-error", true);
  label->set_justify(Gtk::Justification::CENTER);
  label->set_xalign(0.5);
  column->append(*label);
  auto* again = shop::MakeButton(AppLocalizations::of().retry(), "zk-filled");
  again->set_halign(Gtk::Align::CENTER);
  again->signal_clicked().connect(retry);
  column->append(*again);
  return column;
}

// A tick every period while the page is seen, from its start on; hidden, minimised or behind
// another page it rests, and comes back only where `mayRestart` allows. A tick still out when it
// rests finds its is-current function false and leaves the page as it is.
std::unique_ptr<widgets::ActivePolling> PagePoll(Gtk::Widget& page, const char* owner, std::chrono::milliseconds period,
                                                 widgets::ActivePolling::Poll tick, std::function<bool()> mayRestart) {
  auto poll = std::make_unique<widgets::ActivePolling>(
      owner, std::move(tick), widgets::ActivePolling::StartTimer{},
      widgets::ActivePolling::Options{.pause = period, .pauseFirst = true, .mayRestart = std::move(mayRestart)});
  poll->bind(page);
  return poll;
}

// A field's label above it and its complaint below it (hidden while it has none).
Gtk::Label* FieldWithComplaint(Gtk::Box& into, const std::string& label, Gtk::Widget& field) {
  into.append(*AccountLabel(label, "zk-dim"));
  into.append(field);
  auto* complaint = AccountLabel("", "zk-ticket-error", true);
  complaint->set_visible(false);
  into.append(*complaint);
  return complaint;
}

std::string PriorityText(const Ticket& t) { return AppLocalizations::of().priority() + ":" + t.levelText(); }

}  // namespace

// Zero and negative times read as unknown, and a time the formatter returns empty for reads as a
// time error, so callers get a text to show in either case.
std::string formatTicketTime(int64_t when) {
  if (when <= 0) return AppLocalizations::of().unknownTime();
  std::string text = formatPanelTime(when, "%Y-%m-%d %H:%M");
  return text.empty() ? AppLocalizations::of().timeError() : text;
}

// A refused call leaves last_ alone, so the wait is measured from the last accepted action:
// accepted at 0 s, refused at 1.5 s, accepted again at 2 s. The steady clock keeps a change of the
// system time out of it. Accepting records the time, so callers ask just once per action.
bool ActionSpacing::accept() {
  const auto now = std::chrono::steady_clock::now();
  if (last_ && now - *last_ < std::chrono::seconds(2)) return false;
  last_ = now;
  return true;
}

// ---- one ticket

TicketDetailPage::TicketDetailPage(PanelAccount& account, int64_t ticketId, TicketLinks links,
                                   std::function<void()> closed)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      account_(account),
      id_(ticketId),
      links_(std::move(links)),
      closed_(std::move(closed)) {
  InstallTicketCss();
  add_css_class("zk-tickets");
  set_vexpand(true);
  body_.set_vexpand(true);
  append(body_);
  // Load() starts the poller once an open ticket is in. Its ticks run in tasks_, and the restart
  // check refuses while no ticket is held or the one held is closed.
  poll_ = PagePoll(
      *this, "ticket detail", links_.detailPoll,
      [this](std::function<bool()> isCurrent) { return tasks_.Start(SilentPoll(std::move(isCurrent))); },
      [this] { return ticket_ && ticket_->status == 0; });
  Repaint();
  tasks_.Spawn(Load(true));
}

TicketDetailPage::~TicketDetailPage() {
  *alive_ = false;
  // The poller's functions hold this page's address, so it goes while the members they read still
  // exist.
  poll_.reset();
}

ui::Task<void> TicketDetailPage::refresh() { co_await Load(false); }

// The first load shows the spinner; later ones leave the present view up until the answer is in. A
// failure sets error_, which Repaint() shows in place of a ticket already held.
ui::Task<void> TicketDetailPage::Load(bool initial) {
  // A copy of the flag in the coroutine's own frame outlives the page, so it can be read after the
  // wait, when the members may be gone.
  std::shared_ptr<bool> alive = alive_;
  if (initial) loading_ = true;
  error_.reset();
  if (initial) Repaint();
  // Numbered before the request leaves, so that Apply() judges by the order of sending and not of
  // arrival.
  const uint64_t sent = answers_.Send();
  auto ticket = co_await fetchTicketDetail(account_.api(), id_);
  if (!*alive) co_return;
  loading_ = false;
  if (ticket) {
    // An answer to a later request may have come first: the page keeps that one.
    if (answers_.Apply(sent)) {
      last_message_count_ = ticket->messages() ? ticket->messages()->size() : 0;
      ticket_ = std::move(*ticket);
    }
    // A ticket that is already closed gets no polling. The check reads ticket_, which may come
    // from a later request than this one.
    if (initial && ticket_ && ticket_->status == 0) poll_->startPolling();
  } else {
    error_ = shop::shownError(ticket.error().Message());
  }
  Repaint();
}

// One poll outside the poller's timing: its is-current function is always true, so the answer
// counts unless the fetch fails or a later request has been applied.
ui::Task<void> TicketDetailPage::pollOnce() {
  co_await SilentPoll([] { return true; });
}

// Fetches without a spinner and without showing errors. silent_polling_ keeps a second poll from
// starting while one is out, and is cleared right after the alive check so that no later return
// can leave it set.
ui::Task<void> TicketDetailPage::SilentPoll(std::function<bool()> isCurrent) {
  if (silent_polling_) co_return;
  std::shared_ptr<bool> alive = alive_;
  silent_polling_ = true;
  const uint64_t sent = answers_.Send();
  auto ticket = co_await fetchTicketDetail(account_.api(), id_);
  if (!*alive) co_return;
  silent_polling_ = false;
  // A failed poll changes nothing, nor does one the poller stopped wanting or one sent before a
  // reply whose own fetch has answered (it would bring back the ticket without the reply).
  if (!ticket || !isCurrent() || !answers_.Apply(sent)) co_return;
  // Growth in the message count is what makes an answer worth a repaint while the ticket is open.
  // With 3 messages known, an answer of 4 repaints; another of 3 replaces ticket_ and leaves the
  // reply field and the scroll position untouched. A ticket without a message list counts as 0.
  const size_t count = ticket->messages() ? ticket->messages()->size() : 0;
  const bool fresh = count > last_message_count_;
  last_message_count_ = count;
  ticket_ = std::move(*ticket);
  // Once the ticket is closed polling ends, and the repaint below takes away the close button and
  // the reply bar.
  if (ticket_->status != 0) poll_->stopPolling();
  if (fresh || ticket_->status != 0) Repaint();
}

// Sends the reply, then fetches the ticket again so that the new message appears. The checks run
// left to right: a reply still being sent returns before the two-second spacing is used up, and
// reply_ is null while no open ticket is painted.
ui::Task<void> TicketDetailPage::SubmitReply() {
  if (submitting_ || !spacing_.accept() || !reply_) co_return;
  // Copied out before Repaint() destroys the entry. The draft keeps the text as typed, the trimmed
  // form is what gets sent.
  const std::string text = std::string(Glib::ustring(reply_->get_text()).raw());
  const std::string trimmed = ui::Trim(text);
  if (trimmed.empty()) co_return;
  std::shared_ptr<bool> alive = alive_;
  const auto& l = AppLocalizations::of();
  submitting_ = true;
  draft_ = text;
  Repaint();
  std::optional<std::string> failure;
  auto sent = co_await replyTicket(account_.api(), id_, trimmed);
  if (!*alive) co_return;
  if (sent) {
    draft_.clear();
    // The entry is emptied along with the draft, because Repaint() reads the entry back into
    // draft_ and would otherwise restore the text just sent.
    if (reply_) reply_->set_text("");
    // A new number taken after the reply went through: once this answer is applied, a poll sent
    // before the reply is dropped by its own Apply().
    const uint64_t fetched = answers_.Send();
    auto ticket = co_await fetchTicketDetail(account_.api(), id_);
    if (!*alive) co_return;
    if (!ticket) {
      failure = ticket.error().Message();
    } else if (answers_.Apply(fetched)) {
      last_message_count_ = ticket->messages() ? ticket->messages()->size() : 0;
      ticket_ = std::move(*ticket);
    }
  } else {
    // The draft is not cleared here, so the text stays in the field for another try.
    failure = sent.error().Message();
  }
  if (failure && links_.showMessage) links_.showMessage(l.replyFailed() + ":" + shop::shownError(*failure));
  // Cleared before the repaint, which sets the send button's sensitivity from it.
  submitting_ = false;
  Repaint();
}

// Closes without asking, unlike the list's Close(). On failure the page stays as it was, poller
// included.
ui::Task<void> TicketDetailPage::CloseTicket() {
  if (!spacing_.accept()) co_return;
  std::shared_ptr<bool> alive = alive_;
  const auto& l = AppLocalizations::of();
  auto closed = co_await closeTicket(account_.api(), id_);
  if (!*alive) co_return;
  if (!closed) {
    if (links_.showMessage)
      links_.showMessage(l.failedToCloseTicket() + ":" + shop::shownError(closed.error().Message()));
    co_return;
  }
  poll_->stopPolling();
  if (links_.showMessage) links_.showMessage(l.ticketClosed());
  // Last step: the callback the list supplies pops the sheet this page sits in, so no member is
  // used after it.
  if (closed_) closed_();
}

void TicketDetailPage::Repaint() {
  const auto& l = AppLocalizations::of();
  // Saves what the user has typed before the entry is removed with the rest of the body; the new
  // entry is filled from draft_ further down. Without this a poll with a new message would wipe a
  // half-written reply.
  if (reply_) draft_ = std::string(Glib::ustring(reply_->get_text()).raw());
  // These point to managed children that the loop below destroys, so they are nulled first; the
  // views that lack them leave them null.
  reply_ = nullptr;
  send_ = nullptr;
  close_ = nullptr;
  scroller_ = nullptr;
  while (Gtk::Widget* c = body_.get_first_child()) body_.remove(*c);
  // Order matters: loading hides the rest, and an error hides a ticket still held from an earlier
  // answer.
  if (loading_ || (!ticket_ && !error_)) {
    body_.append(*TicketSpinner());
    return;
  }
  if (error_) {
    body_.append(*TicketErrorView(*error_, [this] { tasks_.Spawn(Load(false)); }));
    return;
  }
  const Ticket& t = *ticket_;
  // Status 0 is the open state; it decides on the close button, the look of the status chip and
  // the reply bar.
  const bool open = t.status == 0;
  // The actions: close while open, and refresh.
  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  actions->set_halign(Gtk::Align::END);
  actions->set_margin(8);
  if (open) {
    close_ = shop::MakeButton(l.closeTicket(), "zk-outlined");
    close_->signal_clicked().connect([this] { tasks_.Spawn(CloseTicket()); });
    actions->append(*close_);
  }
  auto* refresh = Gtk::make_managed<Gtk::Button>();
  refresh->set_icon_name("view-refresh-symbolic");
  refresh->add_css_class("flat");
  refresh->set_tooltip_text(l.refresh());
  widgets::SetAccessibleName(*refresh, l.refresh());
  refresh->signal_clicked().connect([this] { tasks_.Spawn(Load(false)); });
  actions->append(*refresh);
  body_.append(*actions);
  scroller_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller_->set_vexpand(true);
  scroller_->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  list->set_margin(16);
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  auto* first = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* subject = AccountLabel(t.subject, "zk-ticket-subject", true);
  subject->set_hexpand(true);
  first->append(*subject);
  auto* status = AccountLabel(t.statusText(), open ? "zk-chip zk-open" : "zk-chip zk-dim");
  status->set_valign(Gtk::Align::START);
  first->append(*status);
  head->append(*first);
  auto* second = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  second->append(*AccountLabel(PriorityText(t), "zk-chip"));
  auto* when = AccountLabel(formatTicketTime(t.createdAt), "zk-dim");
  when->set_hexpand(true);
  when->set_xalign(1);
  second->append(*when);
  head->append(*second);
  list->append(*head);
  if (!t.messages() || t.messages()->empty()) {
    list->append(*AccountLabel(l.noTicket(), "zk-dim"));
  } else {
    bool firstMessage = true;
    for (const TicketMessage& m : *t.messages()) {
      if (!firstMessage) list->append(*Gtk::make_managed<Gtk::Separator>());
      firstMessage = false;
      auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
      card->set_margin(8);
      card->set_halign(m.isMe ? Gtk::Align::END : Gtk::Align::START);
      auto* bubble = Gtk::make_managed<Gtk::Box>();
      bubble->add_css_class("zk-bubble");
      if (m.isMe) bubble->add_css_class("zk-mine");
      bubble->append(*AccountLabel(m.message, "", true));
      card->append(*bubble);
      auto* time = AccountLabel(formatTicketTime(m.createdAt), "zk-dim");
      time->set_halign(m.isMe ? Gtk::Align::END : Gtk::Align::START);
      card->append(*time);
      list->append(*card);
    }
  }
  scroller_->set_child(*list);
  body_.append(*scroller_);
  if (open) {
    auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
    bar->add_css_class("zk-reply-bar");
    reply_ = Gtk::make_managed<Gtk::Entry>();
    reply_->set_hexpand(true);
    reply_->set_placeholder_text(l.inputReplyContent());
    reply_->set_text(draft_);
    reply_->signal_activate().connect([this] { tasks_.Spawn(SubmitReply()); });
    bar->append(*reply_);
    send_ = shop::MakeButton(l.send(), "zk-filled");
    send_->set_sensitive(!submitting_);
    send_->signal_clicked().connect([this] { tasks_.Spawn(SubmitReply()); });
    bar->append(*send_);
    body_.append(*bar);
  }
  // The newest message in view.
  Glib::signal_idle().connect_once([alive = alive_, this] {
    // Runs after Repaint() has returned, by when the page may be gone or a later repaint may have
    // nulled scroller_. The adjustment clamps the value to its upper bound less the page size, so
    // with 900 of content and 400 in view it ends at 500.
    if (*alive && scroller_) {
      auto adj = scroller_->get_vadjustment();
      adj->set_value(adj->get_upper());
    }
  });
}

// ---- the list

TicketListPage::TicketListPage(PanelAccount& account, TicketLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), account_(account), links_(std::move(links)) {
  InstallTicketCss();
  add_css_class("zk-tickets");
  set_vexpand(true);
  body_.set_vexpand(true);
  // The floating "Create ticket" over the list's bottom end.
  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  overlay->set_vexpand(true);
  overlay->set_child(body_);
  create_ = Gtk::make_managed<Gtk::Button>();
  create_->add_css_class("zk-ticket-fab");
  create_->set_halign(Gtk::Align::END);
  create_->set_valign(Gtk::Align::END);
  create_->set_margin(16);
  widgets::SetAccessibleName(*create_, AppLocalizations::of().createTicket());
  create_->signal_clicked().connect([this] {
    if (!creating_) tasks_.Spawn(Create());
  });
  overlay->add_overlay(*create_);
  append(*overlay);
  // The restart check asks for a list that loaded without error and is not empty.
  poll_ = PagePoll(
      *this, "ticket list", links_.listPoll,
      [this](std::function<bool()> isCurrent) { return tasks_.Start(SilentPoll(std::move(isCurrent))); },
      [this] { return !error_ && !tickets_.empty(); });
  // The create button is painted apart from the body, so list repaints leave it alone and it also
  // shows over the spinner and the error view.
  RepaintCreateButton();
  Repaint();
  tasks_.Spawn(Fetch(true));
}

TicketListPage::~TicketListPage() {
  *alive_ = false;
  poll_.reset();
}

ui::Task<void> TicketListPage::refresh() { co_await Fetch(false); }

Gtk::Widget* TicketListPage::cardOf(int64_t id) const {
  auto it = cards_.find(id);
  return it == cards_.end() ? nullptr : it->second;
}

Gtk::Button* TicketListPage::closeButtonOf(int64_t id) const {
  auto it = close_buttons_.find(id);
  return it == close_buttons_.end() ? nullptr : it->second;
}

// One fetch at a time: a second call returns at once without waiting for the first. The first load
// shows the spinner, while a later one keeps the cards up until the answer replaces them.
ui::Task<void> TicketListPage::Fetch(bool initial) {
  if (refreshing_ || fetching_) co_return;
  std::shared_ptr<bool> alive = alive_;
  fetching_ = true;
  (initial ? loading_ : refreshing_) = true;
  error_.reset();
  Repaint();
  const uint64_t sent = answers_.Send();
  auto tickets = co_await fetchTickets(account_.api());
  if (!*alive) co_return;
  fetching_ = false;
  loading_ = refreshing_ = false;
  if (!tickets) {
    error_ = tickets.error().Message();
    Repaint();
    co_return;
  }
  // Polls sent before this fetch now come too late (none starts while a fetch runs).
  (void)answers_.Apply(sent);
  // The first load starts the marks afresh; later answers add to them, and Open() and Close() take
  // them away. An open ticket (status 0) with reply status 1 gets one, a closed ticket does not.
  if (initial) unread_ids_.clear();
  for (const Ticket& t : *tickets) {
    if (t.status == 0 && t.replyStatus == 1) unread_ids_.insert(t.id);
  }
  tickets_ = std::move(*tickets);
  // The support card listens to this shared state and redraws its ticket badge from it.
  TicketUnreadState::instance().update(tickets_);
  if (initial) poll_->startPolling();
  Repaint();
}

ui::Task<void> TicketListPage::pollOnce() {
  co_await SilentPoll([] { return true; });
}

// Stands back while a fetch or another poll is out. A failed poll leaves the list and the view as
// they are.
ui::Task<void> TicketListPage::SilentPoll(std::function<bool()> isCurrent) {
  if (silent_polling_ || fetching_) co_return;
  std::shared_ptr<bool> alive = alive_;
  silent_polling_ = true;
  const uint64_t sent = answers_.Send();
  auto tickets = co_await fetchTickets(account_.api());
  if (!*alive) co_return;
  silent_polling_ = false;
  // A poll the poller stopped wanting changes nothing; one sent before a refresh answers with
  // what the refresh may have replaced.
  if (!tickets || !isCurrent() || !answers_.Apply(sent)) co_return;
  // The marks before this answer, kept for the comparison below: a mark that Open() erased can
  // come back with a list that is otherwise equal, and the card then needs its dot again.
  const auto marks = unread_ids_;
  for (const Ticket& t : *tickets) {
    if (t.status == 0 && t.replyStatus == 1) unread_ids_.insert(t.id);
  }
  const bool changed = *tickets != tickets_ || marks != unread_ids_;
  tickets_ = std::move(*tickets);
  TicketUnreadState::instance().update(tickets_);
  if (changed) Repaint();  // an unchanged list keeps its cards under the pointer
}

// The ticket comes by value, because a poll or a fetch can replace tickets_ while the dialog
// waits. closing_ is one flag for the whole list, so during the request all open tickets show a
// spinner in place of their close button.
ui::Task<void> TicketListPage::Close(Ticket ticket) {
  if (!spacing_.accept() || closing_) co_return;
  std::shared_ptr<bool> alive = alive_;
  const auto& l = AppLocalizations::of();
  auto answer = co_await askConfirm(*this, l.closeTicket(), l.confirmCloseTicket(), l.cancel(), l.confirm());
  if (!*alive || !answer || !*answer) co_return;
  closing_ = true;
  Repaint();
  auto closed = co_await closeTicket(account_.api(), ticket.id);
  if (!*alive) co_return;
  if (closed && *closed) {
    unread_ids_.erase(ticket.id);
    // Reset before the fetch, whose first repaint then brings the close buttons back while the new
    // list is on its way.
    closing_ = false;
    co_await Fetch(false);
    if (!*alive) co_return;
    if (links_.showMessage) links_.showMessage(l.ticketClosed());
  } else if (!closed && links_.showMessage) {
    links_.showMessage(closed.error().Message());
  }
  closing_ = false;
  Repaint();
}

// creating_ covers the dialog as well as the request, so the button spins and refuses presses from
// the opening of the form to the end of the reload. A cancelled form skips straight to the reset
// at the end.
ui::Task<void> TicketListPage::Create() {
  if (creating_ || !spacing_.accept()) co_return;
  std::shared_ptr<bool> alive = alive_;
  const auto& l = AppLocalizations::of();
  creating_ = true;
  RepaintCreateButton();
  auto fields = co_await askNewTicket(*this);
  if (!*alive) co_return;
  if (fields) {
    auto created = co_await createTicket(account_.api(), fields->subject, fields->level, fields->message);
    if (!*alive) co_return;
    if (created && *created) {
      co_await Fetch(false);
      if (!*alive) co_return;
      if (links_.showMessage) links_.showMessage(l.ticketCreatedSuccessfully());
    } else if (!created && links_.showMessage) {
      links_.showMessage(created.error().Message());
    }
  }
  creating_ = false;
  RepaintCreateButton();
}

void TicketListPage::RepaintCreateButton() {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  if (creating_) {
    auto* s = Gtk::make_managed<Gtk::Spinner>();
    s->set_size_request(18, 18);
    s->start();
    row->append(*s);
  } else {
    row->append(*AccountIcon("list-add-symbolic", 20));
  }
  row->append(*AccountLabel(AppLocalizations::of().createTicket()));
  create_->set_child(*row);
  create_->set_sensitive(!creating_);
}

void TicketListPage::Open(const Ticket& ticket) {
  // Erasing the mark clears the dot at once; the repaint is skipped when there was none.
  if (unread_ids_.erase(ticket.id)) Repaint();
  const int64_t id = ticket.id;
  PanelAccount& account = account_;
  TicketLinks links = links_;
  const auto& l = AppLocalizations::of();
  std::shared_ptr<bool> alive = alive_;
  auto done = openSheetPage(*this, l.ticketDetail(), 450, [&account, id, links] {
    // The holder exists before the page because the page's closed callback needs a widget inside
    // the sheet to pop it from.
    auto* holder = Gtk::make_managed<Gtk::Box>();
    auto* page =
        Gtk::make_managed<TicketDetailPage>(account, id, links, [holder] { widgets::PopSheet(*holder, true); });
    page->set_hexpand(true);
    holder->append(*page);
    return SheetPage{.page = holder};
  });
  // Whatever the detail did, the list loads again once it closes.
  tasks_.Spawn([](TicketListPage* self, std::shared_ptr<bool> alive,
                  ui::Future<std::optional<std::any>> closed) -> ui::Task<void> {
    (void)co_await std::move(closed);
    // Page, flag and future are parameters because a coroutine keeps its parameters in its frame,
    // whereas captures would vanish with the temporary lambda.
    if (*alive) co_await self->Fetch(false);
  }(this, alive, std::move(done)));
}

void TicketListPage::Repaint() {
  const auto& l = AppLocalizations::of();
  cards_.clear();
  close_buttons_.clear();
  while (Gtk::Widget* c = body_.get_first_child()) body_.remove(*c);
  if (loading_) {
    body_.append(*TicketSpinner());
    return;
  }
  if (error_) {
    body_.append(*TicketErrorView(*error_, [this] { tasks_.Spawn(Fetch(false)); }));
    return;
  }
  if (tickets_.empty()) {
    auto* none = AccountLabel(l.noTicket());
    none->set_vexpand(true);
    none->set_xalign(0.5);
    body_.append(*none);
    return;
  }
  auto* list = AccountScrolledList(body_, 12, 16);
  for (const Ticket& t : tickets_) {
    // A box that opens on a click: the close button inside it takes its own clicks.
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    card->add_css_class("zk-ticket-card");
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    head->add_css_class("zk-ticket-head");
    // Any level other than 1 or 2 takes the look of level 0.
    head->add_css_class(t.level == 2 ? "level-2" : t.level == 1 ? "level-1" : "level-0");
    head->append(*AccountIcon("help-browser-symbolic", 20));
    auto* priority = AccountLabel(PriorityText(t));
    priority->set_hexpand(true);
    head->append(*priority);
    head->append(*AccountLabel(formatTicketTime(t.createdAt)));
    column->append(*head);
    auto* body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    body->add_css_class("zk-ticket-body");
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* subject = AccountLabel(t.subject, "zk-ticket-subject");
    row->append(*subject);
    if (unread_ids_.contains(t.id)) {
      auto* dot = Gtk::make_managed<Gtk::Box>();
      dot->add_css_class("zk-unread-dot");
      dot->set_valign(Gtk::Align::CENTER);
      row->append(*dot);
    }
    auto* spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_hexpand(true);
    row->append(*spacer);
    // The end of the row shows one of three: the status chip once closed, a spinner while a close
    // request runs, or the close button.
    if (t.status != 0) {
      auto* chip = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
      chip->add_css_class("zk-chip");
      chip->append(*AccountIcon("emblem-ok-symbolic", 16));
      chip->append(*AccountLabel(t.statusText()));
      row->append(*chip);
    } else if (closing_) {
      auto* s = Gtk::make_managed<Gtk::Spinner>();
      s->start();
      row->append(*s);
    } else {
      auto* close = shop::MakeButton(l.closeTicket(), "zk-outlined");
      // Captured by copy: a poll with an equal list swaps out tickets_ yet keeps these cards, so a
      // reference would dangle.
      close->signal_clicked().connect([this, t] { tasks_.Spawn(Close(t)); });
      close_buttons_[t.id] = close;
      row->append(*close);
    }
    body->append(*row);
    if (t.messages() && !t.messages()->empty()) {
      auto* last = AccountLabel(t.messages()->back().message, "zk-dim", true);
      last->set_lines(2);
      last->set_ellipsize(Pango::EllipsizeMode::END);
      body->append(*last);
    }
    column->append(*body);
    card->append(*column);
    widgets::SetAccessibleName(*card, t.subject);
    auto click = Gtk::GestureClick::create();
    click->signal_released().connect([this, t](int, double, double) {
      // After the current event: opening repaints the list, which removes this card.
      Glib::signal_idle().connect_once([this, t, alive = alive_] {
        // The flag is copied into the callback, as the page may be gone by the time it runs.
        if (*alive) Open(t);
      });
    });
    card->add_controller(click);
    cards_[t.id] = card;
    list->append(*card);
  }
}

// Without a modal host the answer is an immediate none, which Create() treats like a cancelled
// form.
ui::Future<std::optional<NewTicket>> askNewTicket(Gtk::Widget& context) {
  widgets::ModalHost* host = widgets::ModalHost::Of(context);
  if (!host) return ui::MakeReadyFuture<std::optional<NewTicket>>(std::nullopt);
  const auto& l = AppLocalizations::of();
  shop::InstallShopCss();
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::dialog;
  return widgets::ShowModal<NewTicket>(
      *host, o, [&](std::function<void(std::optional<NewTicket>)> close) -> Gtk::Widget* {
        auto* box = shop::MakeDialogBox(8);
        box->add_css_class("zk-tickets");
        box->add_css_class("zk-new-ticket");
        box->set_size_request(360, -1);
        box->append(*shop::MakeLabel(l.createTicket(), "zk-shop-name"));
        auto* title = Gtk::make_managed<Gtk::Entry>();
        widgets::SetAccessibleName(*title, l.ticketTitle());
        Gtk::Label* titleComplaint = FieldWithComplaint(*box, l.ticketTitle(), *title);
        // The position in this list is the level sent: low 0, medium 1, high 2, matching the head
        // colours in the list.
        auto levels = Gtk::StringList::create({l.low(), l.medium(), l.high()});
        auto* level = Gtk::make_managed<Gtk::DropDown>(levels);
        level->set_selected(0);
        level->set_margin_top(8);
        widgets::SetAccessibleName(*level, l.priority());
        (void)FieldWithComplaint(*box, l.priority(), *level);
        auto* content = Gtk::make_managed<Gtk::TextView>();
        content->set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
        content->set_size_request(-1, 72);  // three lines
        content->add_css_class("zk-ticket-content");
        widgets::SetAccessibleName(*content, l.ticketContent());
        Gtk::Label* contentComplaint = FieldWithComplaint(*box, l.ticketContent(), *content);
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        row->set_halign(Gtk::Align::END);
        row->set_margin_top(8);
        auto* cancel = shop::MakeButton(l.cancel(), "zk-text");
        auto* create = shop::MakeButton(l.create(), "zk-filled");
        cancel->signal_clicked().connect([close] { close(std::nullopt); });
        // Checked only when submitted: each empty field says so and the dialog stays.
        create->signal_clicked().connect([close, title, level, content, titleComplaint, contentComplaint] {
          const auto& l = AppLocalizations::of();
          // Trimmed before the checks, so a title of spaces counts as empty. No selection falls
          // back to level 0.
          NewTicket t{.subject = ui::Trim(std::string(title->get_text())),
                      .level = level->get_selected() == GTK_INVALID_LIST_POSITION
                                   ? 0
                                   : static_cast<int64_t>(level->get_selected()),
                      .message = ui::Trim(std::string(content->get_buffer()->get_text()))};
          titleComplaint->set_text(l.pleaseInputTicketTitle());
          // Set on each press both ways, so a field filled in since the last try loses its
          // complaint.
          titleComplaint->set_visible(t.subject.empty());
          contentComplaint->set_text(l.pleaseInputTicketContent());
          contentComplaint->set_visible(t.message.empty());
          if (!t.subject.empty() && !t.message.empty()) close(std::move(t));
        });
        row->append(*cancel);
        row->append(*create);
        box->append(*row);
        return box;
      });
}

// The account is held by reference and must outlive the sheet, while the links are copied. The
// clearing runs before the page is built, so the list's first fetch reports to the unread state
// after it.
void openTicketList(Gtk::Widget& context, PanelAccount& account, TicketLinks links) {
  TicketUnreadState::instance().clearGlobal();
  (void)openSheetPage(context, AppLocalizations::of().myTickets(), 450,
                      [&account, links] { return RefreshablePage(Gtk::make_managed<TicketListPage>(account, links)); });
}

}  // namespace zelk::app::account
