/*
 * Two pages are built here that load panel data and rebuild their whole body from it: a list of
 * articles grouped by category, and a single article. Each constructor paints the loading state
 * and then spawns refresh(), which goes through LoadInto and repaints once before the request and
 * once after it. Repaint() first asks StateView whether a spinner, an error or an empty notice
 * takes the body, and only builds the content when it does not. The fetch coroutine shares an
 * alive flag with its page, so a reply that arrives after the page is destroyed touches nothing.
 * Pressing a row opens the article in a further sheet, and links inside it pass through
 * handleArticleLink before anything is opened.
 */
#include "app/pages/account/knowledge_pages.h"

#include <gtkmm/image.h>

#include <ctime>

#include "app/helpers/helpers.h"
#include "app/l10n/l10n.h"
#include "app/l10n/locale.h"
#include "app/l10n/locale_name.h"
#include "app/pages/account/account_sheet.h"
#include "app/pages/account/account_text.h"
#include "app/pages/account/account_widgets.h"
#include "app/pages/page_style.h"
#include "app/pages/shop/shop_links.h"
#include "app/providers/config_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/sheet/sheets.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::account {
namespace {

using widgets::CssColor;

// The selectors all start with .zk-knowledge, the class FramePage puts on a page, so these rules
// leave other pages alone. The count and badge colours are written for a label inside the class
// and for a label carrying it; otherwise the general label colour would apply to the text.
void InstallKnowledgeCss() {
  pages::InstallPageCss("account-knowledge", [] {
    // The scheme is read when the builder runs, not when it is handed over. Dark schemes take
    // weaker tints: 0.25 instead of 0.4 for a card's head, 0.4 instead of 0.6 for its border.
    const auto& s = widgets::Scheme();
    return ".zk-knowledge { color: " + CssColor(s.onSurface) + "; }\n" +
           ".zk-knowledge label { color: " + CssColor(s.onSurface) + "; }\n" +
           ".zk-knowledge .zk-kb-card { border-radius: 16px; background: " + CssColor(s.surfaceContainerLow) +
           "; border: 1px solid " + CssColor(s.outlineVariant.withAlpha(s.dark ? 0.4 : 0.6)) + "; }\n" +
           ".zk-knowledge .zk-kb-head { padding: 12px 14px; border-radius: 16px 16px 0 0; background: " +
           CssColor(s.primaryContainer.withAlpha(s.dark ? 0.25 : 0.4)) + "; }\n" +
           ".zk-knowledge .zk-kb-head label { font-weight: 700; }\n"
           ".zk-knowledge .zk-kb-count { border-radius: 10px; padding: 0 8px; background: " +
           CssColor(s.primary) + "; }\n" +
           ".zk-knowledge .zk-kb-count label, .zk-knowledge label.zk-kb-count { color: " + CssColor(s.onPrimary) +
           "; font-size: 12px; }\n" +
           ".zk-knowledge button.zk-kb-row { border-radius: 0; padding: 10px 14px; background: none; border: none; "
           "box-shadow: none; }\n"
           ".zk-knowledge .zk-kb-icon { border-radius: 8px; padding: 6px; background: " +
           CssColor(s.primary.withAlpha(0.12)) + "; color: " + CssColor(s.primary) + "; }\n" +
           ".zk-knowledge .zk-dim, .zk-knowledge .zk-dim label { color: " + CssColor(s.onSurfaceVariant) +
           "; font-size: 12px; }\n" + ".zk-knowledge .zk-kb-error { color: " + CssColor(s.error) + "; }\n" +
           ".zk-knowledge label.zk-kb-title { font-size: 22px; font-weight: 700; }\n"
           ".zk-knowledge .zk-kb-badge { border-radius: 8px; padding: 2px 8px; background: " +
           CssColor(s.primaryContainer) + "; }\n" +
           ".zk-knowledge .zk-kb-badge label, .zk-knowledge label.zk-kb-badge { color: " +
           CssColor(s.onPrimaryContainer) + "; font-size: 12px; }\n" +
           ".zk-knowledge button.zk-kb-retry { border-radius: 20px; background: " + CssColor(s.primary) +
           "; border: none; }\n" +
           ".zk-knowledge button.zk-kb-retry label, .zk-knowledge button.zk-kb-retry image { color: " +
           CssColor(s.onPrimary) + "; }\n";
  });
}

// Loading, failure and emptiness, as both pages show them; false when there is data to show.
bool StateView(Gtk::Box& body, bool loading, const std::optional<std::string>& error, bool empty,
               std::function<void()> retry) {
  const auto& l = AppLocalizations::of();
  // Loading is tested before error and data, so a refresh replaces content already on show with
  // the spinner.
  if (loading) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_size_request(32, 32);
    spinner->set_vexpand(true);
    spinner->set_halign(Gtk::Align::CENTER);
    spinner->set_valign(Gtk::Align::CENTER);
    spinner->start();
    body.append(*spinner);
    return true;
  }
  // An error wins over emptiness: after a failed first load both hold, and the reader should see
  // the reason rather than "no knowledge".
  if (error || empty) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    column->set_vexpand(true);
    column->set_valign(Gtk::Align::CENTER);
    column->set_halign(Gtk::Align::CENTER);
    column->set_margin(24);
    column->append(*AccountIcon(error ? "dialog-error-symbolic" : "x-office-document-symbolic", error ? 48 : 64,
                                error ? "zk-kb-error" : nullptr));
    auto* text = AccountLabel(error ? *error : l.noKnowledge(), error ? "zk-kb-error" : "", true);
    text->set_justify(Gtk::Justification::CENTER);
    text->set_xalign(0.5);
    column->append(*text);
    // Only a failure offers a retry; an empty answer is a valid result and shows just the icon and
    // text.
    if (error) {
      auto* again = Gtk::make_managed<Gtk::Button>();
      auto* face = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
      face->append(*AccountIcon("view-refresh-symbolic", 16));
      face->append(*Gtk::make_managed<Gtk::Label>(l.retry()));
      again->set_child(*face);
      again->add_css_class("zk-kb-retry");
      again->set_halign(Gtk::Align::CENTER);
      widgets::SetAccessibleName(*again, l.retry());
      again->signal_clicked().connect(retry);
      column->append(*again);
    }
    body.append(*column);
    return true;
  }
  // The callers pass "no data" as part of empty, so false also means that their data_ can be
  // dereferenced.
  return false;
}

// Read from the store for each fetch, so a changed locale setting takes effect at the next
// refresh.
std::string RequestLanguage(ui::store::Container& c) {
  return knowledgeRequestLanguage(c.read(appSettingProvider).locale);
}

// Both pages' frame: the style, the body that fills the page.
void FramePage(Gtk::Box& page, Gtk::Box& body) {
  InstallKnowledgeCss();
  page.add_css_class("zk-knowledge");
  page.set_vexpand(true);
  body.set_vexpand(true);
  page.append(body);
}

// Both pages' fetch: loading shown, then the data or the failure's text; nothing once the
// page is gone.
struct PageState {
  // These point into the page's own members and are valid only as long as the page lives.
  bool* loading;
  std::optional<std::string>* error;
  std::function<void()> repaint;
};
// The flag is taken by value: the coroutine's copy of the shared pointer keeps it readable after
// the page and its member are gone.
template <class T>
ui::Task<void> LoadInto(std::shared_ptr<bool> alive, PageState page, std::optional<T>* data,
                        ui::Task<ui::Result<T>> fetch) {
  *page.loading = true;
  // The old error has to go before the repaint and stay gone on success, since StateView would
  // show it even with fresh data.
  page.error->reset();
  page.repaint();
  auto result = co_await std::move(fetch);
  // The page may have been destroyed during the wait. Nothing reached through page or data may be
  // touched before this check.
  if (!*alive) co_return;
  // A failure leaves the earlier data in place, but the error hides it until a later refresh
  // succeeds.
  if (result) {
    *data = std::move(*result);
  } else {
    *page.error = shop::shownError(result.error().Message());
  }
  *page.loading = false;
  // Runs after loading is cleared; in the other order StateView would draw the spinner again and
  // leave it there.
  page.repaint();
}

}  // namespace

std::string knowledgeRequestLanguage(const std::optional<std::string>& localeSetting) {
  const std::optional<Locale> locale = getLocaleForString(localeSetting);
  if (!locale || locale->language.empty()) return "zh-CN";
  // Only the country TW selects the traditional variant; Chinese with any other country, or with
  // none, is asked for as "zh-CN".
  if (locale->language == "zh") return locale->country == "TW" ? "zh-TW" : "zh-CN";
  // Only the language part is used from here on, so a locale with language "en" and country "US"
  // asks for "en".
  std::string language = canonicalizedLocale(locale->language);
  // iw, in and ji are the withdrawn ISO 639 codes for Hebrew, Indonesian and Yiddish; the request
  // carries their current forms.
  if (language == "iw") language = "he";
  if (language == "in") language = "id";
  if (language == "ji") language = "yi";
  return language;
}

// Takes updatedAt as a Unix time and nowMillis in milliseconds, and brings both to milliseconds
// before subtracting.
std::string formatKnowledgeAge(int64_t updatedAt, int64_t nowMillis) {
  const auto& l = AppLocalizations::of();
  const int64_t then = ui::unixEpochToMillis(updatedAt);
  const int64_t elapsed = nowMillis - then;
  constexpr int64_t kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;
  // Divisions drop the remainder: 3 h 59 min reads as 3 hours, 59 min 59 s as 59 minutes, and 30 s
  // as 0 minutes.
  if (elapsed < kDay) {
    const int64_t hours = elapsed / kHour;
    return hours >= 1 ? l.hoursAgo(hours) : l.minutesAgo(elapsed / kMinute);
  }
  // Days are spans of 24 hours, not calendar days: an age of 47 hours is 1 day. Exactly 7 days
  // already falls through to the date.
  if (elapsed < 7 * kDay) return l.daysAgo(elapsed / kDay);
  return formatPanelTime(updatedAt, "%Y-%m-%d");
}

bool handleArticleLink(const std::string& url, const std::function<bool(const std::string&)>& open) {
  if (url.empty()) return false;
  // The first colon ends the scheme, so a port later in the address does not matter.
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;  // relative, or an anchor
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) {
    // A slash, hash or question mark before the colon means a relative path or anchor that merely
    // contains a colon, such as "/a:b". The casts to unsigned char are needed because a negative
    // char is undefined for these functions.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Only addresses meant for another application; no script, data or local file.
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") return false;
  // The address goes on unchanged; lower-casing affected only the copy used for the comparison.
  // With no opener set the result is false.
  return open && open(url);
}

KnowledgeCenterPage::KnowledgeCenterPage(ui::store::Container& container, PanelAccount& account, KnowledgeLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container), account_(account), links_(std::move(links)) {
  // loading_ starts as true, so the first Repaint shows the spinner even before the spawned
  // refresh has run.
  FramePage(*this, body_);
  Repaint();
  tasks_.Spawn(refresh());
}

// Tells a fetch still waiting for its reply that the members it points to are gone.
KnowledgeCenterPage::~KnowledgeCenterPage() { *alive_ = false; }

ui::Task<void> KnowledgeCenterPage::refresh() {
  co_await LoadInto(alive_, {&loading_, &error_, [this] { Repaint(); }}, &data_,
                    fetchKnowledgeList(account_.api(), RequestLanguage(container_)));
}

// Null while the page is loading, failed or empty, and for an unknown id. The pointer holds only
// until the next Repaint, which replaces the rows.
Gtk::Button* KnowledgeCenterPage::rowOf(int64_t id) const {
  auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : it->second;
}

void KnowledgeCenterPage::Repaint() {
  // Cleared before the widgets are removed, because the map holds plain pointers to buttons that
  // the removal can destroy.
  rows_.clear();
  while (Gtk::Widget* c = body_.get_first_child()) body_.remove(*c);
  if (StateView(body_, loading_, error_, !data_ || data_->empty(), [this] { tasks_.Spawn(refresh()); })) return;
  auto* list = AccountScrolledList(body_, 12, 12);
  // One reading of the clock serves the whole list, so equal times show equal ages. A clock given
  // in the links replaces the account's.
  const int64_t now = links_.nowMillis ? links_.nowMillis() : account_.nowMillis();
  for (const auto& [category, items] : *data_) {
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    card->add_css_class("zk-kb-card");
    auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    head->add_css_class("zk-kb-head");
    head->append(*AccountIcon("folder-symbolic", 18));
    auto* name = AccountLabel(category);
    name->set_hexpand(true);
    head->append(*name);
    head->append(*AccountLabel(std::to_string(items.size()), "zk-kb-count"));
    card->append(*head);
    for (const KnowledgeItem& item : items) {
      auto* row = Gtk::make_managed<Gtk::Button>();
      row->add_css_class("zk-kb-row");
      auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
      line->append(*AccountIcon("x-office-document-symbolic", 16, "zk-kb-icon"));
      auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
      column->set_hexpand(true);
      column->append(*AccountLabel(item.title));
      if (item.updatedAt) {
        auto* age = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
        age->add_css_class("zk-dim");
        age->append(*AccountIcon("alarm-symbolic", 12));
        age->append(*AccountLabel(formatKnowledgeAge(*item.updatedAt, now)));
        column->append(*age);
      }
      line->append(*column);
      line->append(*AccountIcon("go-next-symbolic", 16));
      row->set_child(*line);
      widgets::SetAccessibleName(*row, item.title);
      // The item is captured by copy, so the handler does not depend on data_, which a refresh
      // replaces.
      row->signal_clicked().connect([this, item] { OpenArticle(item); });
      // If two articles share an id both rows are shown, but rowOf finds the later one.
      rows_[item.id] = row;
      card->append(*row);
    }
    list->append(*card);
  }
}

void KnowledgeCenterPage::OpenArticle(const KnowledgeItem& item) {
  // The builder below captures these locals and not this page, so it does not need the center to
  // exist. The container and the account are held by reference and must outlive the opened sheet.
  ui::store::Container& c = container_;
  PanelAccount& a = account_;
  KnowledgeLinks links = links_;
  const int64_t id = item.id;
  (void)openSheetPage(*this, item.title, 600, [&c, &a, id, links] {
    return RefreshablePage(Gtk::make_managed<KnowledgeDetailPage>(c, a, id, links));
  });
}

KnowledgeDetailPage::KnowledgeDetailPage(ui::store::Container& container, PanelAccount& account, int64_t id,
                                         KnowledgeLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      container_(container),
      account_(account),
      id_(id),
      links_(std::move(links)) {
  FramePage(*this, body_);
  Repaint();
  tasks_.Spawn(refresh());
}

KnowledgeDetailPage::~KnowledgeDetailPage() { *alive_ = false; }

ui::Task<void> KnowledgeDetailPage::refresh() {
  co_await LoadInto(alive_, {&loading_, &error_, [this] { Repaint(); }}, &data_,
                    fetchKnowledgeDetail(account_.api(), id_, RequestLanguage(container_)));
}

void KnowledgeDetailPage::Repaint() {
  // Reset first, since the view is among the widgets removed next; view() is therefore null while
  // loading and after a failure.
  view_ = nullptr;
  while (Gtk::Widget* c = body_.get_first_child()) body_.remove(*c);
  // Only missing data counts as empty here: an article with an empty body still shows its title.
  if (StateView(body_, loading_, error_, !data_, [this] { tasks_.Spawn(refresh()); })) return;
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_vexpand(true);
  // The content cannot scroll sideways, so it has to fit the width of the sheet.
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::ALWAYS);
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  page->set_margin(16);
  page->append(*AccountLabel(data_->title, "zk-kb-title", true));
  auto* meta = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  // Skipped when empty, which would otherwise leave a bare coloured badge.
  if (!data_->category.empty()) meta->append(*AccountLabel(data_->category, "zk-kb-badge"));
  if (data_->updatedAt) {
    auto* when = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    when->add_css_class("zk-dim");
    when->append(*AccountIcon("alarm-symbolic", 12));
    when->append(*AccountLabel(formatPanelTime(*data_->updatedAt, "%Y-%m-%d %H:%M")));
    meta->append(*when);
  }
  page->append(*meta);
  view_ = Gtk::make_managed<widgets::RichHtmlView>(
      data_->body,
      [this, open = links_.openUrl](const std::string& url) {
        // Counts only what the opener reported as opened; refused schemes and failed openings
        // leave the number as it was.
        if (handleArticleLink(url, open)) ++links_opened_;
      },
      links_.images);
  view_->set_margin_top(24);
  page->append(*view_);
  scroller->set_child(*page);
  body_.append(*scroller);
}

// The container and the account are captured by reference and must outlive the sheet, while the
// links are copied into it.
void openKnowledgeCenter(Gtk::Widget& context, ui::store::Container& container, PanelAccount& account,
                         KnowledgeLinks links) {
  (void)openSheetPage(context, AppLocalizations::of().knowledgeCenter(), 450, [&container, &account, links] {
    return RefreshablePage(Gtk::make_managed<KnowledgeCenterPage>(container, account, links));
  });
}

}  // namespace zelk::app::account
