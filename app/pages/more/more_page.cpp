/*
 * Builds the More page from two sources: the link document fetched from the location under "More"
 * in the remote configuration, and the banners held in that configuration itself. LoadConfig and
 * LoadCarousel store what they get in members and then call Repaint, which empties the body and
 * rebuilds it from those members, so a changed state shows only after a Repaint. A new width takes
 * a shorter path: FollowWidth adjusts the existing grids in place. Work that waits takes its own
 * copy of alive_ and checks it before touching the page again.
 */
#include "app/pages/more/more_page.h"

#include <gdkmm/pixbuf.h>
#include <gdkmm/texture.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include <algorithm>

#include "app/common/print/print.h"
#include "app/image_cache/file_cache.h"
#include "app/l10n/l10n.h"
#include "app/pages/account/account_widgets.h"
#include "app/pages/page_style.h"
#include "app/pages/shop/shop_style.h"
#include "app/providers/remote_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/sizing/width_probe.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::more {
namespace {

using account::AccountCentered;
using account::AccountIcon;
using account::AccountLabel;
using widgets::CssColor;

// Every selector starts at .zk-more, so the rules reach only widgets below a box with that class,
// which the constructor adds. The colours are read from the scheme inside the lambda, so each run
// of it takes the current ones.
void InstallMoreCss() {
  pages::InstallPageCss("more-page", [] {
    const auto& s = widgets::Scheme();
    return ".zk-more label { color: " + CssColor(s.onSurface) + "; }\n" +
           ".zk-more label.zk-more-title { font-size: 20px; font-weight: 600; }\n"
           ".zk-more label.zk-more-group { font-weight: 700; }\n"
           ".zk-more .zk-dim, .zk-more label.zk-dim { color: " +
           CssColor(s.onSurfaceVariant) + "; font-size: 12px; }\n" +
           ".zk-more button.zk-more-link { border: none; background: none; padding: 0; }\n"
           ".zk-more .zk-more-tile { min-width: 58px; min-height: 58px; border-radius: 14px; box-shadow: 0 2px 6px " +
           CssColor(s.shadow.withAlpha(0.18)) + "; background: linear-gradient(135deg, " +
           CssColor(s.primaryContainer) + ", " + CssColor(s.tertiaryContainer) + "); }\n" +
           ".zk-more .zk-more-tile image { color: " + CssColor(s.onPrimaryContainer) + "; }\n" +
           ".zk-more .zk-more-error { color: " + CssColor(s.error) + "; }\n" +
           ".zk-more .zk-more-circle { border-radius: 40px; padding: 20px; background: " +
           CssColor(s.surfaceContainerHigh) + "; }\n";
  });
}

// A link's 58 × 58 tile: its picture once loaded (a spinner before, the link icon on failure),
// or the link icon on the gradient without one.
Gtk::Widget* Tile(ui::ImageFileCache* cache, const std::string& icon, std::shared_ptr<bool> alive,
                  std::vector<ui::Subscription>& lookups) {
  auto* tile = Gtk::make_managed<Gtk::Box>();
  tile->add_css_class("zk-more-tile");
  tile->set_size_request(58, 58);
  tile->set_halign(Gtk::Align::CENTER);
  tile->set_valign(Gtk::Align::START);
  tile->set_overflow(Gtk::Overflow::HIDDEN);
  // Empties the tile first, so the spinner, the picture and the fallback icon replace one another
  // instead of standing side by side.
  auto show = [tile](Gtk::Widget* w) {
    while (Gtk::Widget* c = tile->get_first_child()) tile->remove(*c);
    w->set_hexpand(true);
    w->set_halign(Gtk::Align::CENTER);
    w->set_valign(Gtk::Align::CENTER);
    tile->append(*w);
  };
  // Anything but a web address, such as a file path or an icon name, gets the link icon and is not
  // handed to the cache.
  const bool web = icon.starts_with("https://") || icon.starts_with("http://");
  if (icon.empty() || !cache || !web) {
    show(AccountIcon("insert-link-symbolic", 26));
    return tile;
  }
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->start();
  show(spinner);
  // Shared by the two callbacks below, which run after this function has returned: the closing one
  // must know whether a picture was ever shown.
  auto loaded = std::make_shared<bool>(false);
  // The subscription goes to the caller's list because the callbacks hold a bare pointer to the
  // tile. The alive flag speaks for the page only, not for a tile that a repaint has removed.
  lookups.push_back(cache->getFileStreamV2(icon).Listen(
      [show, alive, loaded](const ui::CachedImageFile& f) {
        if (!*alive) return;
        // Decoded 116 high, its middle square shown over the whole tile.
        Glib::RefPtr<Gdk::Pixbuf> pixbuf;
        try {
          pixbuf = Gdk::Pixbuf::create_from_file(f.path, -1, 116, true);
        } catch (const Glib::Error&) {
          return;  // a picture that does not decode leaves the link icon's fallback to the end
        }
        const int side = std::min(pixbuf->get_width(), pixbuf->get_height());
        if (side <= 0) return;
        // A 120 x 48 picture is decoded as 290 x 116, so the side is 116 and the cut starts at x =
        // (290 - 116) / 2 = 87, y = 0. A tall picture is cut equally at top and bottom instead.
        auto square = Gdk::Pixbuf::create_subpixbuf(pixbuf, (pixbuf->get_width() - side) / 2,
                                                    (pixbuf->get_height() - side) / 2, side, side);
        auto* image = Gtk::make_managed<Gtk::Image>();
        image->set(Gdk::Texture::create_for_pixbuf(square));
        image->set_pixel_size(58);
        *loaded = true;
        show(image);
      },
      {},
      [show, alive, loaded] {
        // Reached with nothing shown when no file came or none decoded; the icon then takes the
        // spinner's place. A picture already shown stays.
        if (*alive && !*loaded) show(AccountIcon("insert-link-symbolic", 26));
      }));
  return tile;
}

}  // namespace

// The bounds are exclusive: 1200 gives 7 columns and 380 gives 3. The width meant is that of the
// grid, without the page's margins.
int moreGridColumns(double width) {
  if (width > 1200) return 8;
  if (width > 900) return 7;
  if (width > 600) return 5;
  if (width > 380) return 4;
  return 3;
}

MorePage::MorePage(ui::store::Container& container, MoreLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container), links_(std::move(links)) {
  InstallMoreCss();
  shop::InstallShopCss();
  add_css_class("zk-more");
  set_vexpand(true);
  const auto& l = AppLocalizations::of();
  auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  bar->set_margin_start(16);
  bar->set_margin_end(8);
  bar->set_margin_top(8);
  auto* title = AccountLabel(l.more(), "zk-more-title");
  title->set_hexpand(true);
  bar->append(*title);
  refresh_.set_icon_name("view-refresh-symbolic");
  refresh_.add_css_class("flat");
  refresh_.set_tooltip_text(l.refresh());
  widgets::SetAccessibleName(refresh_, l.refresh());
  refresh_.signal_clicked().connect([this] { tasks_.Spawn(refresh()); });
  bar->append(refresh_);
  append(*bar);
  body_.set_vexpand(true);
  append(body_);
  // The grids follow the page's width.
  append(*Gtk::make_managed<widgets::WidthProbe>([this](int width) { FollowWidth(width); }));
  // Both loading flags start out true, so this first paint is the spinner. It stays until
  // LoadConfig and LoadCarousel have each lowered their own flag, in whichever order they finish.
  Repaint();
  tasks_.Spawn(LoadConfig());
  LoadCarousel();
}

// Pending coroutines and picture callbacks share this flag and can still read it once the page's
// members are gone.
MorePage::~MorePage() { *alive_ = false; }

void MorePage::FollowWidth(int width) {
  // Takes off both side margins of the list, 2 x 20 above 800 and 2 x 16 otherwise, matching those
  // in Repaint. A page 680 wide leaves 648 and gets 5 columns; one 1000 wide leaves 960 and gets
  // 7.
  const int columns = moreGridColumns(width - (width > 800 ? 40 : 32));
  // Most steps of a resize keep the column count; returning here spares the grids a new layout for
  // them.
  if (columns == columns_) return;
  columns_ = columns;
  for (auto* g : grids_) {
    g->set_min_children_per_line(columns);
    g->set_max_children_per_line(columns);
  }
}

// Falls back to the longer message when no brief one is installed; with neither, the text is
// dropped.
void MorePage::Brief(const std::string& text) {
  if (links_.showBrief)
    links_.showBrief(text);
  else if (links_.showMessage)
    links_.showMessage(text);
}

// Null for a link that is not painted, which includes all of them while the page loads or shows an
// error. The pointer holds only until the next Repaint, and of links with the same text the last
// one painted is found.
Gtk::Button* MorePage::tileOf(const std::string& text) const {
  auto it = tiles_.find(text);
  return it == tiles_.end() ? nullptr : it->second;
}

ui::Task<void> MorePage::refresh() {
  const auto now = std::chrono::steady_clock::now();
  // The constructor's own load does not set last_refresh_, so the first press is always taken.
  // Retry comes through here too and is held to the same limit.
  if (last_refresh_ && now - *last_refresh_ < std::chrono::seconds(1)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_refresh_).count();
    Brief(AppLocalizations::of().refreshTooFrequent());
    ui::commonPrint().log("刷新操作被防抖限制，距离上次刷新仅 " + std::to_string(ms) + "ms");
    co_return;
  }
  // Set only for a refresh that is taken, so refused presses do not extend the wait: after one at
  // 0 s, a press at 0.6 s is refused and one at 1.1 s goes through.
  last_refresh_ = now;
  std::shared_ptr<bool> alive = alive_;
  co_await LoadConfig();
  if (*alive) LoadCarousel();
}

ui::Task<void> MorePage::LoadConfig() {
  std::shared_ptr<bool> alive = alive_;
  loading_ = true;
  error_.reset();
  Repaint();
  const auto& remote = container_.read(remoteConfigProvider);
  const ui::Json* location =
      remote && remote->document.is_object() && remote->document.contains("More") ? &remote->document["More"] : nullptr;
  const std::string where = location && location->is_string() ? location->get<std::string>() : "";
  // A missing, empty or non-string location is not an error: the old links are dropped and Repaint
  // shows the banners with a hint, or the empty view.
  if (where.empty() || !links_.fetchConfig) {
    loading_ = false;
    config_.reset();
    Repaint();
    co_return;
  }
  auto config = co_await links_.fetchConfig(where);
  // The page may have been destroyed during the fetch, so no member may be touched before this
  // check.
  if (!*alive) co_return;
  loading_ = false;
  if (config) {
    config_ = std::move(*config);
  } else {
    // The previous config_ is kept, but Repaint tests error_ first, so the old links stay hidden
    // until a later load clears the error.
    error_ = AppLocalizations::of().cannotGetConfigError();
    ui::commonPrint().log("加载更多链接配置异常: no result");
  }
  Repaint();
}

void MorePage::LoadCarousel() {
  const auto& remote = container_.read(remoteConfigProvider);
  banners_ = remote ? dashboard::BannerItemsOf(remote->document) : std::vector<dashboard::BannerItem>{};
  // Nothing raises this flag again, so on later refreshes the spinner depends on loading_ alone.
  carousel_loading_ = false;
  Repaint();
}

void MorePage::OpenLink(const MoreLink& link) {
  const auto& l = AppLocalizations::of();
  // A missing opener is reported to the user just like an address that could not be opened.
  if (!links_.openUrl || !links_.openUrl(link.link)) {
    if (links_.showMessage) links_.showMessage(l.unableToOpenLink());
  }
}

void MorePage::Repaint() {
  const auto& l = AppLocalizations::of();
  // These lists point at, or feed, widgets that the body owns, so they are cleared before the
  // widgets are removed. The views below are then tried in order: loading, error, empty, content.
  grids_.clear();
  tiles_.clear();
  lookups_.clear();
  while (Gtk::Widget* c = body_.get_first_child()) body_.remove(*c);
  if (loading_ || carousel_loading_) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    auto* s = Gtk::make_managed<Gtk::Spinner>();
    s->set_size_request(36, 36);
    s->start();
    column->append(*s);
    column->append(*AccountLabel(l.loading()));
    body_.append(*AccountCentered(column));
    return;
  }
  if (error_) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    auto* circle = Gtk::make_managed<Gtk::Box>();
    circle->add_css_class("zk-more-circle");
    circle->set_halign(Gtk::Align::CENTER);
    circle->append(*AccountIcon("network-offline-symbolic", 40));
    column->append(*circle);
    auto* text = AccountLabel(*error_, "zk-more-error", true);
    text->set_xalign(0.5);
    column->append(*text);
    auto* again = shop::MakeButton(l.retry(), "zk-filled");
    again->set_halign(Gtk::Align::CENTER);
    again->signal_clicked().connect([this] { tasks_.Spawn(refresh()); });
    column->append(*again);
    body_.append(*AccountCentered(column));
    return;
  }
  const bool groups = config_ && !config_->groups.empty();
  if (banners_.empty() && !groups) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    auto* circle = Gtk::make_managed<Gtk::Box>();
    circle->add_css_class("zk-more-circle");
    circle->set_halign(Gtk::Align::CENTER);
    circle->append(*AccountIcon("view-app-grid-symbolic", 40));
    column->append(*circle);
    auto* none = AccountLabel(l.noContent(), "zk-more-group");
    none->set_xalign(0.5);
    column->append(*none);
    column->append(*AccountLabel(l.pleaseCheckConfiguration(), "zk-dim"));
    body_.append(*AccountCentered(column));
    return;
  }
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_vexpand(true);
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  // Before the page has been given a size its width is 0, which selects the 16 margin.
  const int side = get_width() > 800 ? 20 : 16;
  list->set_margin_start(side);
  list->set_margin_end(side);
  list->set_margin_top(12);
  list->set_margin_bottom(24);
  scroller->set_child(*list);
  body_.append(*scroller);
  if (!banners_.empty() && links_.images) {
    auto* banner = Gtk::make_managed<dashboard::CarouselBanner>(container_, *links_.images, banners_, links_.carousel);
    banner->set_margin_bottom(20);
    list->append(*banner);
  }
  if (groups) {
    for (const MoreLinkGroup& g : config_->groups) {
      std::vector<const MoreLink*> shown;
      for (const MoreLink& link : g.list) {
        // Despite its name, needConnected acts here as the mark for showing a link; no connection
        // is looked at. A group of four links with three marked shows three tiles and the count 3.
        if (link.needConnected) shown.push_back(&link);
      }
      if (shown.empty()) continue;
      auto* section = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
      section->set_margin_bottom(28);
      auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
      head->append(*AccountLabel(g.name, "zk-more-group"));
      head->append(*AccountLabel(std::to_string(shown.size()), "zk-dim"));
      section->append(*head);
      auto* grid = Gtk::make_managed<Gtk::FlowBox>();
      grid->set_selection_mode(Gtk::SelectionMode::NONE);
      grid->set_homogeneous(true);
      grid->set_column_spacing(8);
      grid->set_row_spacing(4);
      // columns_ is 0 until the width probe first reports. Three is the smallest count
      // moreGridColumns gives, and FollowWidth corrects the grid afterwards through grids_.
      const int columns = columns_ > 0 ? columns_ : 3;
      // Equal minimum and maximum pin the column count, so a FlowBox does not choose its own from
      // the sizes of its children.
      grid->set_min_children_per_line(columns);
      grid->set_max_children_per_line(columns);
      for (const MoreLink* link : shown) {
        auto* item = Gtk::make_managed<Gtk::Button>();
        item->add_css_class("zk-more-link");
        auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
        column->append(*Tile(links_.images, link->icon, alive_, lookups_));
        auto* name = AccountLabel(link->text, "", true);
        name->set_lines(2);
        name->set_ellipsize(Pango::EllipsizeMode::END);
        name->set_justify(Gtk::Justification::CENTER);
        name->set_xalign(0.5);
        column->append(*name);
        item->set_child(*column);
        widgets::SetAccessibleName(*item, link->text);
        // The handler keeps its own copy of the link, since config_ can be replaced by a later
        // load.
        item->signal_clicked().connect([this, l = *link] { OpenLink(l); });
        tiles_[link->text] = item;
        grid->append(*item);
      }
      grids_.push_back(grid);
      section->append(*grid);
      list->append(*section);
    }
  } else {
    // Only reached with banners present, because having neither banners nor groups returned
    // earlier with the empty view.
    auto* hint = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    hint->set_halign(Gtk::Align::CENTER);
    hint->append(*AccountIcon("dialog-information-symbolic", 18));
    hint->append(*AccountLabel(l.noMoreLinksConfigured(), "zk-dim"));
    list->append(*hint);
  }
}

}  // namespace zelk::app::more
