/*
 * Shows traffic records by rebuilding from state: refresh() sets the loading, error and log fields
 * around one awaited fetch, and Repaint() redraws the whole body from those fields. The
 * constructor paints the spinner and starts the first load; the retry button, shown after a
 * failure, starts another. Formatting functions turn raw byte counts and times into the text of
 * the cards. A fetch can outlast the page, so refresh() checks a shared flag, cleared by the
 * destructor, before it touches the page again.
 */
#include "app/pages/account/traffic_detail_page.h"

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>

#include <cstdio>
#include <ctime>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/account/account_sheet.h"
#include "app/pages/account/account_text.h"
#include "app/pages/account/account_widgets.h"
#include "app/pages/page_style.h"
#include "app/pages/shop/shop_links.h"
#include "app/pages/shop/shop_style.h"
#include "app/widgets/context/context.h"
#include "app/widgets/sheet/sheets.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::account {
namespace {

using widgets::CssColor;

// The head's upper corners repeat the card's 12px radius, since its tinted background would
// otherwise fill the card's rounded corners; change the two together.
void InstallTrafficCss() {
  pages::InstallPageCss("account-traffic", [] {
    const auto& s = widgets::Scheme();
    return ".zk-traffic label { color: " + CssColor(s.onSurface) + "; }\n" +
           ".zk-traffic .zk-traffic-card { border-radius: 12px; background: " + CssColor(s.surfaceContainerLow) +
           "; border: 1px solid " + CssColor(s.outlineVariant) + "; }\n" +
           ".zk-traffic .zk-traffic-head { padding: 10px 14px; border-radius: 12px 12px 0 0; background: " +
           CssColor(s.primaryContainer.withAlpha(0.35)) + "; }\n" +
           ".zk-traffic .zk-traffic-head label.zk-date { font-weight: 700; }\n"
           ".zk-traffic .zk-rate { border-radius: 8px; padding: 2px 8px; background: " +
           CssColor(s.primary) + "; }\n" +
           ".zk-traffic .zk-rate label, .zk-traffic label.zk-rate { color: " + CssColor(s.onPrimary) +
           "; font-size: 11px; }\n" +
           ".zk-traffic .zk-dim, .zk-traffic label.zk-dim { color: " + CssColor(s.onSurfaceVariant) +
           "; font-size: 12px; }\n" +
           ".zk-traffic label.zk-value { font-weight: 600; }\n"
           ".zk-traffic .zk-traffic-error { color: " +
           CssColor(s.error) + "; }\n";
  });
}

Gtk::Widget* Column(const char* icon, const std::string& label, const std::string& value) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  column->set_hexpand(true);
  column->set_homogeneous(false);
  column->set_margin(10);
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  head->set_halign(Gtk::Align::CENTER);
  head->append(*AccountIcon(icon, 14));
  head->append(*AccountLabel(label, "zk-dim"));
  column->append(*head);
  auto* v = AccountLabel(value, "zk-value");
  v->set_xalign(0.5);
  column->append(*v);
  return column;
}

}  // namespace

// The unit is chosen from the whole number before rounding, so 1048575 stays below the MB limit
// and prints as 1024.00 KB, not 1.00 MB. The GB test stands ahead of the MB case, which is left
// with 1048576 to 1073741823.
std::string formatTrafficBytes(int64_t n) {
  char out[48];
  if (n < 1024) {
    std::snprintf(out, sizeof out, "%lld B", static_cast<long long>(n));
  } else if (n < 1048576) {
    std::snprintf(out, sizeof out, "%.2f KB", static_cast<double>(n) / 1024.0);
  } else if (n >= 1073741824) {
    std::snprintf(out, sizeof out, "%.2f GB", static_cast<double>(n) / 1073741824.0);
  } else {
    std::snprintf(out, sizeof out, "%.2f MB", static_cast<double>(n) / 1048576.0);
  }
  return out;
}

std::string formatTrafficDate(int64_t when) { return formatPanelTime(when, "%Y-%m-%d"); }

TrafficDetailPage::TrafficDetailPage(PanelAccount& account) : Gtk::Box(Gtk::Orientation::VERTICAL), account_(account) {
  InstallTrafficCss();
  shop::InstallShopCss();
  add_css_class("zk-traffic");
  set_vexpand(true);
  body_.set_vexpand(true);
  append(body_);
  // loading_ starts out true, so this first paint puts up the spinner before any fetch has begun.
  Repaint();
  tasks_.Spawn(refresh());
}

TrafficDetailPage::~TrafficDetailPage() { *alive_ = false; }

ui::Task<void> TrafficDetailPage::refresh() {
  // A copy of the pointer kept in the coroutine's own frame, so the flag can still be read once
  // the page and its alive_ are gone.
  std::shared_ptr<bool> alive = alive_;
  loading_ = true;
  error_.reset();
  Repaint();
  auto logs = co_await fetchTrafficLogs(account_);
  // After the wait, no member may be read or written before this test, as the page may have been
  // destroyed meanwhile.
  if (!*alive) co_return;
  loading_ = false;
  if (logs) {
    logs_ = std::move(*logs);
  } else {
    // A message that is blank after trimming would leave the error view with an icon and no words,
    // so a general text takes its place.
    std::string text = ui::Trim(shop::shownError(logs.error().Message()));
    error_ = text.empty() ? AppLocalizations::of().getTrafficLogFailed() : text;
  }
  Repaint();
}

void TrafficDetailPage::Repaint() {
  const auto& l = AppLocalizations::of();
  while (Gtk::Widget* c = body_.get_first_child()) body_.remove(*c);
  if (loading_) {
    auto* s = Gtk::make_managed<Gtk::Spinner>();
    s->set_size_request(28, 28);
    s->set_vexpand(true);
    s->set_halign(Gtk::Align::CENTER);
    s->start();
    body_.append(*s);
    return;
  }
  // Tested before the cards are built, so a failed refresh hides the records that logs_ still
  // holds from an earlier load.
  if (error_ || logs_.empty()) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    column->set_vexpand(true);
    column->set_valign(Gtk::Align::CENTER);
    column->set_halign(Gtk::Align::CENTER);
    column->append(*AccountIcon(error_ ? "dialog-error-symbolic" : "network-transmit-receive-symbolic", 48));
    auto* text = AccountLabel(error_ ? *error_ : l.noTrafficRecord(), error_ ? "zk-traffic-error" : "", true);
    text->set_xalign(0.5);
    text->set_justify(Gtk::Justification::CENTER);
    column->append(*text);
    if (error_) {
      auto* again = shop::MakeButton(l.retry(), "zk-filled");
      again->signal_clicked().connect([this] { tasks_.Spawn(refresh()); });
      column->append(*again);
    }
    body_.append(*column);
    return;
  }
  auto* list = AccountScrolledList(body_, 12, 16);
  for (const TrafficLog& log : logs_) {
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    card->add_css_class("zk-traffic-card");
    auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    head->add_css_class("zk-traffic-head");
    head->append(*AccountIcon("x-office-calendar-symbolic", 16));
    auto* date = AccountLabel(formatTrafficDate(log.recordAt), "zk-date");
    date->set_hexpand(true);
    head->append(*date);
    head->append(*AccountLabel(l.magnification() + ":" + log.serverRate + "x", "zk-rate"));
    card->append(*head);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
    row->set_homogeneous(false);
    row->append(*Column("go-up-symbolic", l.upload(), formatTrafficBytes(log.u)));
    row->append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::VERTICAL));
    row->append(*Column("go-down-symbolic", l.download(), formatTrafficBytes(log.d)));
    row->append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::VERTICAL));
    // The total is added up here from the two counts: 1024 up and 1048576 down make 1049600, shown
    // as 1.00 MB just like the download alone.
    row->append(*Column("network-transmit-receive-symbolic", l.total(), formatTrafficBytes(log.u + log.d)));
    card->append(*row);
    list->append(*card);
  }
}

// The account is captured by reference and the page keeps that reference, so the account must
// outlive the sheet and not just this call.
void openTrafficDetail(Gtk::Widget& context, PanelAccount& account) {
  (void)openSheetPage(context, AppLocalizations::of().trafficDetail(), 450, [&account] {
    return RefreshablePage(Gtk::make_managed<TrafficDetailPage>(account), std::chrono::milliseconds(500));
  });
}

}  // namespace zelk::app::account
