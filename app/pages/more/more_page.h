// The "More" page of the home shell: the service's banners and its groups of links (each link
// a tile with its picture and name, opened outside the application), from the location the
// remote configuration names. A refresh is taken at most once a second. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/async/stream.h"
#include "app/pages/dashboard/carousel_banner.h"
#include "app/panel/more_links.h"
#include "app/store/store.h"

namespace zelk::ui {
class ImageFileCache;
}

namespace zelk::app::more {

// Columns of a group's grid at its width: above 1,200 eight, 900 seven, 600 five, 380 four,
// else three.
int moreGridColumns(double width);

struct MoreLinks {
  // The link document at the location; none on any failure.
  std::function<ui::Task<std::optional<MoreLinkConfig>>(std::string location)> fetchConfig;
  ui::ImageFileCache* images = nullptr;
  // Whether the platform can open the address, then opening it; false when it could not.
  std::function<bool(const std::string&)> openUrl;
  std::function<void(const std::string&)> showMessage;  // a snack bar of 4 s
  std::function<void(const std::string&)> showBrief;    // a floating one of 1.5 s; none: showMessage
  dashboard::CarouselLinks carousel = dashboard::DesktopCarouselLinks();
};

class MorePage : public Gtk::Box {
 public:
  MorePage(ui::store::Container& container, MoreLinks links);
  ~MorePage() override;

  // The bar's refresh and Retry: refused within a second of the last one taken.
  ui::Task<void> refresh();
  bool loading() const { return loading_ || carousel_loading_; }
  const std::optional<MoreLinkConfig>& config() const { return config_; }
  size_t bannerCount() const { return banners_.size(); }
  Gtk::Button* refreshButton() { return &refresh_; }
  Gtk::Button* tileOf(const std::string& text) const;
  int columns() const { return columns_; }

 private:
  ui::Task<void> LoadConfig();
  void LoadCarousel();
  void Repaint();
  void FollowWidth(int width);
  void OpenLink(const MoreLink& link);
  void Brief(const std::string& text);

  ui::store::Container& container_;
  MoreLinks links_;
  std::optional<MoreLinkConfig> config_;
  bool loading_ = true, carousel_loading_ = true;
  std::optional<std::string> error_;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
  std::vector<dashboard::BannerItem> banners_;
  int columns_ = 0;
  Gtk::Button refresh_;
  Gtk::Box body_{Gtk::Orientation::VERTICAL};
  std::vector<Gtk::FlowBox*> grids_;
  std::map<std::string, Gtk::Button*> tiles_;
  std::vector<ui::Subscription> lookups_;  // the tiles' pictures
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

}  // namespace zelk::app::more
