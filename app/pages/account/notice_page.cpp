/*
 * Shows the panel's notices as a list of cards. Fetch loads the rows, keeps the ones marked as
 * shown and resets which cards are open; Repaint then throws away everything under body_ and
 * builds it anew from the stored state, one Card per notice. A press on a card goes through
 * Toggle, which changes that state and repaints, so the widgets themselves hold nothing worth
 * keeping. Cards, open flags and headers are tied together only by a notice's index in notices_.
 * Loading runs as a coroutine that can outlast the page, so it checks a shared flag after every
 * wait.
 */
#include "app/pages/account/notice_page.h"

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include "app/common/richhtml/notice_content.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/account/account_sheet.h"
#include "app/pages/account/account_text.h"
#include "app/pages/account/account_widgets.h"
#include "app/pages/account/knowledge_pages.h"
#include "app/pages/page_style.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/json_fields.h"
#include "app/widgets/context/context.h"
#include "app/widgets/richhtml/rich_html_view.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::account {
namespace {

using widgets::CssColor;

// Every selector begins with .zk-notices, the class the constructor puts on the page, so without
// that class none of these rules apply. The colours are read from the scheme inside the callback,
// when the text is built.
void InstallNoticeCss() {
  pages::InstallPageCss("account-notices", [] {
    const auto& s = widgets::Scheme();
    return ".zk-notices label { color: " + CssColor(s.onSurface) + "; }\n" +
           ".zk-notices .zk-notice-card { border-radius: 12px; background: " + CssColor(s.surfaceContainerLow) +
           "; box-shadow: 0 2px 4px " + CssColor(s.primary.withAlpha(0.2)) + "; }\n" +
           ".zk-notices button.zk-notice-head { border-radius: 12px 12px 0 0; padding: 10px 16px; border: none; "
           "background: " +
           CssColor(s.primaryContainer.withAlpha(0.5)) + "; }\n" +
           ".zk-notices button.zk-notice-head label, .zk-notices button.zk-notice-head image { color: " +
           CssColor(s.onPrimaryContainer) + "; }\n" +
           ".zk-notices label.zk-notice-title { font-weight: 600; }\n"
           ".zk-notices button.zk-notice-more { border: none; background: none; padding: 12px 16px; }\n"
           ".zk-notices button.zk-notice-more label, .zk-notices button.zk-notice-more image { color: " +
           CssColor(s.onSurfaceVariant.withAlpha(0.7)) + "; font-size: 12px; }\n" +
           ".zk-notices .zk-notice-content { padding: 16px; border-radius: 0 0 12px 12px; background: " +
           CssColor(s.surfaceContainerHighest.withAlpha(0.3)) + "; }\n" +
           ".zk-notices .zk-notice-error { color: " + CssColor(s.error) + "; }\n" +
           ".zk-notices label.zk-notice-big { font-size: 20px; }\n"
           ".zk-notices label.zk-notice-muted { color: " +
           CssColor(s.onSurface.withAlpha(0.6)) + "; }\n";
  });
}

// A missing, null or numeric field gives an empty string, so callers need to test only for empty.
std::string TextOf(const ui::Json& notice, const char* key) {
  const ui::Json& v = panel_json::Field(notice, key);
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

NoticePage::NoticePage(NoticeClient& client, NoticeLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), client_(client), links_(std::move(links)) {
  InstallNoticeCss();
  shop::InstallShopCss();
  add_css_class("zk-notices");
  set_vexpand(true);
  body_.set_vexpand(true);
  append(body_);
  Repaint();
  // The first load is not forced, so it leaves last_forced_ unset and a refresh pressed right
  // after opening is not refused.
  tasks_.Spawn(Fetch(false));
}

// A suspended Fetch holds its own copy of the shared pointer, so it can still read this flag once
// the page is gone.
NoticePage::~NoticePage() { *alive_ = false; }

ui::Task<void> NoticePage::refresh() { co_await Fetch(true); }

// Null when no card is painted at that index, as under the spinner, the error or the empty view.
// The pointer holds only until the next Repaint, which builds new headers.
Gtk::Widget* NoticePage::headerOf(size_t at) const {
  auto it = headers_.find(at);
  return it == headers_.end() ? nullptr : it->second;
}

ui::Task<void> NoticePage::Fetch(bool force) {
  const auto now = std::chrono::steady_clock::now();
  // The interval counts from the start of the last accepted forced load: after one at 10.0 s, a
  // press at 11.5 s is refused and one at 12.0 s goes through. A refused press does not move the
  // time on.
  if (force && last_forced_ && now - *last_forced_ < std::chrono::seconds(2)) {
    if (links_.showMessage) links_.showMessage(AppLocalizations::of().noRefresh());
    co_return;
  }
  if (force) last_forced_ = now;
  // Copied before the first wait, because afterwards the member may no longer exist to be read.
  std::shared_ptr<bool> alive = alive_;
  // The spinner appears only when there is nothing to show; a refresh over existing notices leaves
  // their cards up meanwhile.
  loading_ = notices_.empty();
  error_.reset();
  refreshing_ = force;
  Repaint();
  if (force && links_.refreshNotices) {
    co_await links_.refreshNotices();
    if (!*alive) co_return;
  }
  // With the refreshNotices hook the client's cache has just been renewed, so a plain read is
  // enough. The client is forced only for a forced load without that hook.
  auto fetched = co_await client_.fetchNotices(force && !links_.refreshNotices);
  if (!*alive) co_return;
  loading_ = refreshing_ = false;
  // A failure keeps the old notices_ and open flags. Repaint puts the error before them, and the
  // next load clears the error, which brings the old cards back while it runs.
  if (!fetched) {
    error_ = formatErrorMessage(fetched.error().Message());
    Repaint();
    co_return;
  }
  // An answer that is not an array leaves this empty, and the page then says there are no notices.
  ui::Json shown = ui::Json::array();
  if (fetched->is_array()) {
    for (const auto& n : *fetched) {
      const ui::Json& flag = panel_json::Field(n, "show");
      // The flag may come as a boolean or as a number, and the two do not compare equal in JSON,
      // so both are tested. A row without the flag is dropped.
      if (flag == ui::Json(true) || flag == ui::Json(1)) shown.push_back(n);
    }
  }
  notices_ = std::move(shown);
  // The flags are kept by index, and in the new list an index may stand for another notice.
  expanded_.clear();
  Repaint();
}

// An index without an entry counts as closed, so the first press stores true. Other entries stay
// as they are, so several cards can be open together.
void NoticePage::Toggle(size_t at) {
  expanded_[at] = !expanded(at);
  Repaint();
}

// Builds one card from the top down: header, picture if there is one, then either the hint
// (closed) or the content (open). It also records the header in headers_ for headerOf.
Gtk::Widget* NoticePage::Card(size_t at, const ui::Json& notice) {
  const auto& l = AppLocalizations::of();
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
  card->add_css_class("zk-notice-card");
  // Clips the children, the picture among them, to the card's rounded corners.
  card->set_overflow(Gtk::Overflow::HIDDEN);
  const bool open = expanded(at);
  // A ppanel's notice without a title arrives with an empty one.
  const std::string title = TextOf(notice, "title").empty() ? l.noticeCenter() : TextOf(notice, "title");
  auto* head = Gtk::make_managed<Gtk::Button>();
  head->add_css_class("zk-notice-head");
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  row->append(*AccountIcon("preferences-system-notifications-symbolic", 20));
  auto* name = AccountLabel(title, "zk-notice-title");
  name->set_hexpand(true);
  row->append(*name);
  // A ppanel's notice without a date arrives dated 0.
  if (const ui::Json& at_ = panel_json::Field(notice, "created_at"); at_.is_number() && at_.get<int64_t>() > 0) {
    auto* date = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    date->append(*AccountIcon("x-office-calendar-symbolic", 14));
    date->append(*AccountLabel(formatPanelTime(at_.get<int64_t>(), "%Y-%m-%d")));
    row->append(*date);
  }
  row->append(*AccountIcon(open ? "pan-up-symbolic" : "pan-down-symbolic", 20));
  head->set_child(*row);
  widgets::SetAccessibleName(*head, title);
  // The index is captured, not the notice, as notices_ is replaced by a load. The button itself
  // goes with the Repaint that follows.
  head->signal_clicked().connect([this, at] { Toggle(at); });
  headers_[at] = head;
  card->append(*head);
  const std::string picture = TextOf(notice, "img_url");
  if (!picture.empty()) {
    auto* image = Gtk::make_managed<widgets::RichHtmlNetworkImage>(links_.images, picture, "");
    image->set_size_request(-1, 180);
    card->append(*image);
  }
  const std::string content = TextOf(notice, "content");
  // A notice without content gets no hint, since opening it would reveal no text.
  if (!open && !content.empty()) {
    auto* more = Gtk::make_managed<Gtk::Button>();
    more->add_css_class("zk-notice-more");
    auto* hint = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    hint->append(*AccountIcon("dialog-information-symbolic", 14));
    hint->append(*AccountLabel(l.clickToViewDetails()));
    more->set_child(*hint);
    more->signal_clicked().connect([this, at] { Toggle(at); });
    card->append(*more);
  }
  if (open) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    box->add_css_class("zk-notice-content");
    // The link callback gets its own copy of the function and so does not reach back into the
    // page.
    auto open_url = links_.openUrl;
    box->append(*Gtk::make_managed<widgets::RichHtmlView>(
        content, [open_url](const std::string& url) { (void)handleArticleLink(url, open_url); }, links_.images,
        richhtml::noticeContentToHtml));
    card->append(*box);
  }
  return card;
}

// The first state that applies wins: loading, error, no notices, then the list.
void NoticePage::Repaint() {
  const auto& l = AppLocalizations::of();
  // The map holds bare pointers to widgets the next step removes, so it is emptied first.
  headers_.clear();
  while (Gtk::Widget* c = body_.get_first_child()) body_.remove(*c);
  if (loading_) {
    auto* s = Gtk::make_managed<Gtk::Spinner>();
    s->set_size_request(28, 28);
    s->start();
    body_.append(*AccountCentered(s));
    return;
  }
  if (error_) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    column->append(*AccountIcon("dialog-error-symbolic", 48, "zk-notice-error"));
    column->append(*AccountLabel(l.loadingFailed(), "zk-notice-big"));
    auto* text = AccountLabel(*error_, "zk-notice-error", true);
    text->set_justify(Gtk::Justification::CENTER);
    text->set_xalign(0.5);
    column->append(*text);
    auto* again = shop::MakeButton(l.retry(), "zk-filled");
    again->set_halign(Gtk::Align::CENTER);
    again->set_margin_top(8);
    // Retry is a forced load, so it falls under the same 2 s limit.
    again->signal_clicked().connect([this] { tasks_.Spawn(Fetch(true)); });
    column->append(*again);
    column->set_margin(24);
    body_.append(*AccountCentered(column));
    return;
  }
  // Reached both when the panel sent nothing and when every row was filtered out in Fetch.
  if (notices_.empty()) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    column->append(*AccountIcon("notifications-disabled-symbolic", 48));
    auto* none = AccountLabel(l.noNotice(), "zk-notice-big");
    none->set_xalign(0.5);
    column->append(*none);
    column->append(*AccountLabel(l.noNoticeDesc(), "zk-notice-muted"));
    body_.append(*AccountCentered(column));
    return;
  }
  auto* list = AccountScrolledList(body_, 12, 12);
  for (size_t i = 0; i < notices_.size(); ++i) list->append(*Card(i, notices_[i]));
}

// The client is captured by reference and must outlive the sheet, while the links are copied. The
// refresh callbacks hold the bare page pointer and are good only while the page exists.
void openNoticePage(Gtk::Widget& context, NoticeClient& client, NoticeLinks links) {
  (void)openSheetPage(context, AppLocalizations::of().noticeCenter(), 400, [&client, links] {
    auto* page = Gtk::make_managed<NoticePage>(client, links);
    return SheetPage{page, [page]() -> ui::Task<void> { co_await page->refresh(); },
                     [page] { return page->refreshing(); }};
  });
}

}  // namespace zelk::app::account
