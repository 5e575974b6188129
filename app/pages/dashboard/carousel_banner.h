// The banner strip the service controls: its pictures one at a time, 145 high in a window at
// least 400 wide (else 100), each a rounded, shadowed page whose tap or activate key opens its
// link outside the application. With more than one banner the strip moves on every 4 s (an
// 800 ms slide, endlessly, the last followed by the first) except while it is pressed or
// covered by a dialog, a drag moves it by hand, and dots under it mark the banner on show; one
// banner stands still without dots. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/overlay.h>
#include <gtkmm/stack.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/error/error.h"
#include "app/store/store.h"

namespace zelk::ui {
class ImageFileCache;
}

namespace zelk::app::dashboard {

// One banner of the remote configuration's "Carousel": the picture's address and the link.
struct BannerItem {
  std::string image;
  std::string link;
  bool operator==(const BannerItem&) const = default;
};

// The banners of the remote configuration's document that have a picture, in its order.
std::vector<BannerItem> BannerItemsOf(const ui::Json& document);

struct CarouselLinks {
  // Whether the link can be opened here; then opening it. Either fails with its text.
  std::function<ui::Result<bool>(const std::string& link)> canOpen;
  std::function<ui::Result<void>(const std::string& link)> open;
  // The failure shown to the user ("Unable to open link", with the cause after ": ").
  std::function<void(const std::string& text)> showError;
};
// The desktop's default handlers, and the notice column for failures.
CarouselLinks DesktopCarouselLinks();

class CarouselBanner : public Gtk::Overlay {
 public:
  static constexpr int kWideHeight = 145, kNarrowHeight = 100, kWideFrom = 400;
  static constexpr int kIntervalMs = 4000, kSlideMs = 800;

  CarouselBanner(ui::store::Container& store, ui::ImageFileCache& images, std::vector<BannerItem> items,
                 CarouselLinks links = DesktopCarouselLinks(), int intervalMs = kIntervalMs);
  ~CarouselBanner() override;

  size_t index() const { return index_; }
  size_t pageCount() const { return pages_.size(); }
  // The page of a banner; its tap opens the link.
  Gtk::Button& page(size_t i) { return *pages_.at(i); }
  // The dots' row, hidden with a single banner.
  Gtk::Box& dots() { return dots_; }
  // Whether a banner's picture is on show, its loading box, or its failure box.
  enum class ImageState { loading, shown, failed };
  ImageState imageState(size_t i) const { return image_states_.at(i); }
  int bannerHeight() const { return height_; }
  // The next or the previous banner, as a drag or the timer moves it (endless).
  void step(int by);
  // Whether the timer moves the strip now: more than one banner, shown, not held, not covered.
  bool autoPlays() const;

 private:
  void FollowWidth(double width);
  void ShowIndex(size_t next, bool forward);
  void UpdateDots();
  bool Tick();
  void OpenLink(const std::string& link);
  void ShowImage(size_t i, ImageState state, const std::string& file);

  ui::ImageFileCache& images_;
  std::vector<BannerItem> items_;
  CarouselLinks links_;
  Gtk::Stack stack_;
  Gtk::Box dots_{Gtk::Orientation::HORIZONTAL};
  std::vector<Gtk::Button*> pages_;
  std::vector<Gtk::Box*> image_boxes_;
  std::vector<ImageState> image_states_;
  std::vector<ui::Subscription> lookups_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  size_t index_ = 0;
  int height_ = kWideHeight;
  bool pressed_ = false;
  double drag_start_ = 0;
  sigc::connection timer_;
  std::vector<ui::store::Subscription> subscriptions_;
};

}  // namespace zelk::app::dashboard
