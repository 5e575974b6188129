// The user's support tickets: the list (a card per ticket tinted by its priority, its last
// message, an unread dot while support's answer waits, "Close ticket" after a question; polled
// every 15 s while shown, a new ticket made in a dialog) and one ticket's conversation (the
// user's messages at the end side, support's at the start, a reply bar while it is open; polled
// every 8 s while it is open and shown). Polls rest while the page is hidden, its window
// minimised or another page active. The list keeps the application's ticket badges. Changing
// taps are spaced 2 s apart per page.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/scrolledwindow.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/pages/account/answer_order.h"
#include "app/panel/panel_account.h"
#include "app/panel/ticket_records.h"
#include "app/widgets/polling/active_polling.h"

namespace zelk::app::account {

// "yyyy-MM-dd HH:mm" in local time; "Unknown time" for 0 or less.
std::string formatTicketTime(int64_t when);

// Two changing taps less than 2 s apart: the second is refused.
class ActionSpacing {
 public:
  bool accept();

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

struct TicketLinks {
  std::function<void(const std::string&)> showMessage;  // a snack bar of 4 s
  std::chrono::milliseconds listPoll{15000}, detailPoll{8000};
};

class TicketDetailPage : public Gtk::Box {
 public:
  TicketDetailPage(PanelAccount& account, int64_t ticketId, TicketLinks links, std::function<void()> closed);
  ~TicketDetailPage() override;
  ui::Task<void> refresh();
  const std::optional<Ticket>& ticket() const { return ticket_; }
  bool loading() const { return loading_; }
  bool polling() const { return poll_->polling(); }
  bool pollRunning() const { return silent_polling_; }
  // One poll whose answer is applied unless a later request's answer was.
  ui::Task<void> pollOnce();
  Gtk::Entry* replyField() const { return reply_; }
  Gtk::Button* sendButton() const { return send_; }
  Gtk::Button* closeButton() const { return close_; }

 private:
  ui::Task<void> Load(bool initial);
  // Applies its answer only while isCurrent() answers true (the poller still wants it).
  ui::Task<void> SilentPoll(std::function<bool()> isCurrent);
  ui::Task<void> SubmitReply();
  ui::Task<void> CloseTicket();
  void Repaint();

  PanelAccount& account_;
  int64_t id_;
  TicketLinks links_;
  std::function<void()> closed_;
  std::optional<Ticket> ticket_;
  bool loading_ = true, submitting_ = false, silent_polling_ = false;
  std::optional<std::string> error_;
  size_t last_message_count_ = 0;
  AnswerOrder answers_;
  std::unique_ptr<widgets::ActivePolling> poll_;
  ActionSpacing spacing_;
  Gtk::Box body_{Gtk::Orientation::VERTICAL};
  Gtk::ScrolledWindow* scroller_ = nullptr;
  Gtk::Entry* reply_ = nullptr;
  Gtk::Button* send_ = nullptr;
  Gtk::Button* close_ = nullptr;
  std::string draft_;  // the reply field's text across repaints
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

class TicketListPage : public Gtk::Box {
 public:
  TicketListPage(PanelAccount& account, TicketLinks links);
  ~TicketListPage() override;
  ui::Task<void> refresh();
  bool loading() const { return loading_; }
  const std::vector<Ticket>& tickets() const { return tickets_; }
  bool unread(int64_t id) const { return unread_ids_.contains(id); }
  Gtk::Widget* cardOf(int64_t id) const;
  Gtk::Button* closeButtonOf(int64_t id) const;
  Gtk::Button* createButton() const { return create_; }
  bool creating() const { return creating_; }
  bool polling() const { return poll_->polling(); }
  bool pollRunning() const { return silent_polling_; }
  // One poll whose answer is applied unless a later request's answer was.
  ui::Task<void> pollOnce();

 private:
  ui::Task<void> Fetch(bool initial);
  // Applies its answer only while isCurrent() answers true (the poller still wants it).
  ui::Task<void> SilentPoll(std::function<bool()> isCurrent);
  ui::Task<void> Close(Ticket ticket);
  ui::Task<void> Create();
  void Open(const Ticket& ticket);
  void Repaint();
  void RepaintCreateButton();

  PanelAccount& account_;
  TicketLinks links_;
  std::vector<Ticket> tickets_;
  bool loading_ = true, refreshing_ = false, fetching_ = false, closing_ = false, creating_ = false,
       silent_polling_ = false;
  std::optional<std::string> error_;
  std::set<int64_t> unread_ids_;
  AnswerOrder answers_;
  std::unique_ptr<widgets::ActivePolling> poll_;
  ActionSpacing spacing_;
  std::map<int64_t, Gtk::Widget*> cards_;
  std::map<int64_t, Gtk::Button*> close_buttons_;
  Gtk::Box body_{Gtk::Orientation::VERTICAL};
  Gtk::Button* create_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

// What the new-ticket dialog gives: the trimmed subject and message, and the level (0 low,
// 1 medium, 2 high). None when it was cancelled or dismissed.
struct NewTicket {
  std::string subject;
  int64_t level = 0;
  std::string message;
};
ui::Future<std::optional<NewTicket>> askNewTicket(Gtk::Widget& context);

// The list in a sheet 450 wide at most (a page in the mobile view), its tickets' conversations
// in sheets over it.
void openTicketList(Gtk::Widget& context, PanelAccount& account, TicketLinks links);

}  // namespace zelk::app::account
