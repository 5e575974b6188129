/*
 * Shows a strip of banner pictures that slides on by itself, can be dragged, and opens a banner's
 * link when tapped. BannerItemsOf takes the banners from a JSON document; the constructor makes
 * one page, one image box and one dot per banner, all sharing the banner's index, and starts the
 * picture lookups. Timer and drags both go through step to ShowIndex, which moves the stack and
 * the dots together. Asynchronous callbacks hold a copy of the alive flag and check it before
 * touching the strip, which the destructor marks as gone.
 */
#include "app/pages/dashboard/carousel_banner.h"

#include <gio/gio.h>
#include <glibmm/main.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/picture.h>
#include <gtkmm/spinner.h>

#include <cmath>

#include "app/enum/enum.h"
#include "app/image_cache/file_cache.h"
#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/providers/app_state.h"
#include "app/status/status_manager.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::dashboard {
namespace {

using widgets::CssColor;

// A drag this far along the strip moves it; a shorter one is a tap.
constexpr double kDragStep = 40, kTapSlop = 8;

// The page's margin leaves room for its shadow inside the strip; the 8 px at the bottom are
// counted in again where the dots are placed.
void InstallBannerCss() {
  pages::InstallPageCss("carousel-banner", [] {
    const auto& s = widgets::Scheme();
    const char* shadow = s.dark ? "rgba(0,0,0,0.3)" : "rgba(0,0,0,0.1)";
    return std::string(
               ".zk-banner-page { padding: 0; border: none; border-radius: 12px; background: none; box-shadow: 0 2px "
               "8px ") +
           shadow +
           "; margin: 2px 0 8px 0; }\n"
           ".zk-banner-page:focus-visible { outline: 2px solid " +
           CssColor(s.primary) +
           "; }\n"
           ".zk-banner-page .zk-banner-box { border-radius: 12px; }\n"
           ".zk-banner-page .zk-banner-placeholder { background: " +
           CssColor(s.surfaceContainer.withAlpha(0.3)) +
           "; }\n"
           ".zk-banner-page .zk-banner-placeholder spinner { color: " +
           CssColor(s.primary) +
           "; }\n"
           ".zk-banner-page .zk-banner-placeholder image, .zk-banner-page .zk-banner-placeholder label { color: " +
           CssColor(s.onSurfaceVariant) +
           "; }\n"
           ".zk-banner-page .zk-banner-placeholder label { font-size: 12px; }\n"
           ".zk-banner-dot { min-width: 8px; min-height: 8px; margin: 0 4px; border-radius: 5px; background: "
           "rgba(255,255,255,0.7);"
           " box-shadow: 0 1px 4px rgba(0,0,0,0.2); transition: all 300ms; }\n"
           ".zk-banner-dot.active { min-width: 10px; min-height: 10px; background: " +
           CssColor(s.primary) + "; }\n";
  });
}

// A page's content at the strip's height whatever the picture's own proportions ask for.
class BannerFrame : public Gtk::Widget {
 public:
  // The height is a reference to the strip's own field, so a new height needs no call here, just a
  // new measurement. The child is parented by hand and therefore has to be unparented in the
  // destructor.
  BannerFrame(Gtk::Widget& child, const int& height) : child_(child), height_(height) { child_.set_parent(*this); }
  ~BannerFrame() override { child_.unparent(); }

 protected:
  // Width and height are asked for independently, so a picture's proportions can't trade one for
  // the other.
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::CONSTANT_SIZE; }
  void measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override {
    minimumBaseline = naturalBaseline = -1;
    if (orientation == Gtk::Orientation::VERTICAL) {
      minimum = natural = height_;
      return;
    }
    minimum = natural = 0;  // as wide as the strip is made
  }
  void size_allocate_vfunc(int width, int height, int baseline) override {
    child_.size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
  }

 private:
  Gtk::Widget& child_;
  const int& height_;
};

// A missing key and a value of another type both give an empty string, so callers have one case to
// handle.
std::string TextAt(const ui::Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Entries that aren't objects or have no image are dropped. One without a link is kept: it is
// shown, and a tap on it does nothing. No list at all gives an empty result.
std::vector<BannerItem> BannerItemsOf(const ui::Json& document) {
  std::vector<BannerItem> items;
  const auto it = document.find("Carousel");
  if (it == document.end() || !it->is_array()) return items;
  for (const ui::Json& item : *it) {
    if (!item.is_object()) continue;
    BannerItem banner{TextAt(item, "Carouselimages"), TextAt(item, "Carouseladdress")};
    if (!banner.image.empty()) items.push_back(std::move(banner));
  }
  return items;
}

CarouselLinks DesktopCarouselLinks() {
  CarouselLinks links;
  links.canOpen = [](const std::string& link) -> ui::Result<bool> {
    char* scheme = g_uri_parse_scheme(link.c_str());
    // Text without a scheme, such as a bare host name, counts as a link that can't be opened, not
    // as an error.
    if (!scheme) return false;
    GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
    if (!handler) return false;
    // The lookup hands over a reference; only its existence matters, so it is released at once.
    g_object_unref(handler);
    return true;
  };
  links.open = [](const std::string& link) -> ui::Result<void> {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error)) return {};
    // The message is copied out before the GError that owns it is freed.
    std::string text = error ? error->message : "failed";
    if (error) g_error_free(error);
    return ui::Fail(ui::Error::State(text));
  };
  links.showError = [](const std::string& text) { (void)showNotifier(text, MessageLevel::error); };
  return links;
}

CarouselBanner::CarouselBanner(ui::store::Container& store, ui::ImageFileCache& images, std::vector<BannerItem> items,
                               CarouselLinks links, int intervalMs)
    : images_(images), items_(std::move(items)), links_(std::move(links)) {
  InstallBannerCss();
  add_css_class("zk-banner");
  stack_.set_transition_duration(kSlideMs);
  // All pages get the same size, so the strip doesn't change its measure as it slides.
  stack_.set_hhomogeneous(true);
  stack_.set_vhomogeneous(true);
  set_child(stack_);
  for (size_t i = 0; i < items_.size(); ++i) {
    auto* page = Gtk::make_managed<Gtk::Button>();
    page->add_css_class("zk-banner-page");
    // Clips the picture to the rounded corners, which the border radius alone wouldn't do to a
    // child.
    page->set_overflow(Gtk::Overflow::HIDDEN);
    auto* box = Gtk::make_managed<Gtk::Box>();
    box->add_css_class("zk-banner-box");
    box->set_overflow(Gtk::Overflow::HIDDEN);
    page->set_child(*Gtk::make_managed<BannerFrame>(*box, height_));
    page->signal_clicked().connect([this, i] {
      // A drag from 8 up to 40 px is neither a tap nor a step: it opens nothing and the strip
      // stays where it is.
      if (std::abs(drag_start_) >= kTapSlop) return;  // the end of a drag, not a tap
      if (!items_[i].link.empty()) OpenLink(items_[i].link);
    });
    stack_.add(*page, "banner-" + std::to_string(i));
    pages_.push_back(page);
    image_boxes_.push_back(box);
    image_states_.push_back(ImageState::loading);
    // The placeholder goes in before the lookup starts, so that a picture delivered at once isn't
    // replaced by it.
    ShowImage(i, ImageState::loading, {});
    auto alive = alive_;
    // A file can arrive more than once, and each one replaces the picture. The last callback marks
    // a page as failed only if it is still loading, so a picture already shown stays.
    lookups_.push_back(images_.getFileStreamV2(items_[i].image)
                           .Listen(
                               [this, i, alive](const ui::CachedImageFile& f) {
                                 if (*alive) ShowImage(i, ImageState::shown, f.path);
                               },
                               {},
                               [this, i, alive] {
                                 if (*alive && image_states_[i] == ImageState::loading)
                                   ShowImage(i, ImageState::failed, {});
                               }));
  }
  // The dots over the bottom of the strip, only for more than one banner.
  dots_.set_halign(Gtk::Align::CENTER);
  dots_.set_valign(Gtk::Align::END);
  dots_.set_margin_bottom(8 + 8);  // above the page's own shadow margin
  // Presses on the dots go through to the page below them.
  dots_.set_can_target(false);
  for (size_t i = 0; i < items_.size(); ++i) {
    auto* dot = Gtk::make_managed<Gtk::Box>();
    dot->add_css_class("zk-banner-dot");
    dot->set_valign(Gtk::Align::CENTER);
    dots_.append(*dot);
  }
  dots_.set_visible(items_.size() > 1);
  add_overlay(dots_);
  UpdateDots();

  // A press holds the strip; a drag along it moves it by one banner.
  auto press = Gtk::GestureClick::create();
  // In the capture phase the strip sees the press before the page's button does, so it is held
  // even when the button takes the click.
  press->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  press->signal_pressed().connect([this](int, double, double) { pressed_ = true; });
  press->signal_released().connect([this](int, double, double) { pressed_ = false; });
  // A press that is given up without a release must end the hold too, or the strip would never
  // slide by itself again.
  press->signal_stopped().connect([this] { pressed_ = false; });
  add_controller(press);
  auto drag = Gtk::GestureDrag::create();
  drag->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  drag->signal_drag_begin().connect([this](double, double) { drag_start_ = 0; });
  // Despite its name the field holds how far the drag has gone across, negative to the left.
  drag->signal_drag_update().connect([this](double dx, double) { drag_start_ = dx; });
  drag->signal_drag_end().connect([this](double dx, double) {
    drag_start_ = dx;
    pressed_ = false;
    // Dragging left brings the next banner, dragging right the one before: -50 gives step(1), 50
    // gives step(-1), and 30 nothing.
    if (items_.size() > 1 && std::abs(dx) >= kDragStep) step(dx < 0 ? 1 : -1);
    // The click that ends this drag reads drag_start_; a new press starts from 0 again.
    Glib::signal_idle().connect_once([this, alive = alive_] {
      if (*alive) drag_start_ = 0;
    });
  });
  add_controller(drag);

  subscriptions_.push_back(
      store.listen(viewSizeProvider, [this](auto*, const WindowProps::Size& size) { FollowWidth(size.width); }));
  // The listener reports changes; the height for the present width is set here.
  FollowWidth(store.read(viewSizeProvider).width);
  if (items_.size() > 1)
    timer_ = Glib::signal_timeout().connect(sigc::mem_fun(*this, &CarouselBanner::Tick), intervalMs);
}

// Lookups and idle calls that come later find the flag false and return. The timer calls a member
// of this object and so is stopped here.
CarouselBanner::~CarouselBanner() {
  *alive_ = false;
  timer_.disconnect();
}

// The new height has to be stored before the frames are asked to measure again, as they read it
// through their reference.
void CarouselBanner::FollowWidth(double width) {
  height_ = width >= kWideFrom ? kWideHeight : kNarrowHeight;
  for (Gtk::Button* page : pages_) page->get_child()->queue_resize();
}

// Sliding pauses while the strip is pressed, not on screen or under a dialog. A strip that stands
// in no modal host can't be covered by one, so it plays.
bool CarouselBanner::autoPlays() const {
  if (items_.size() < 2 || pressed_ || !get_mapped()) return false;
  // A dialog over the page the strip stands on.
  const widgets::ModalHost* host = widgets::ModalHost::Of(*this);
  return !host || host->layerCount() == 0;
}

bool CarouselBanner::Tick() {
  if (autoPlays()) step(1);
  // Keeps the timer even when this turn was skipped, so that sliding resumes by itself at a later
  // tick.
  return true;
}

// Wraps round at both ends. The sum is signed and n is added before the second remainder because
// C++ keeps the sign: from 0 back by one with three banners, -1 % 3 is -1, and (-1 + 3) % 3 gives
// 2.
void CarouselBanner::step(int by) {
  if (items_.size() < 2 || by == 0) return;
  const auto n = static_cast<long>(items_.size());
  const long next = ((static_cast<long>(index_) + by) % n + n) % n;
  ShowIndex(static_cast<size_t>(next), by > 0);
}

void CarouselBanner::ShowIndex(size_t next, bool forward) {
  // Set before the visible child changes, since the stack uses the type in force at that moment.
  // The direction comes from the step, not the indexes, so going from the last banner to the first
  // still slides forward.
  stack_.set_transition_type(forward ? Gtk::StackTransitionType::SLIDE_LEFT : Gtk::StackTransitionType::SLIDE_RIGHT);
  index_ = next;
  stack_.set_visible_child(*pages_[next]);
  UpdateDots();
}

// The dots were appended in the order of the banners, so a dot's place among its siblings is its
// index.
void CarouselBanner::UpdateDots() {
  size_t i = 0;
  for (Gtk::Widget* dot = dots_.get_first_child(); dot; dot = dot->get_next_sibling(), ++i) {
    if (i == index_) {
      dot->add_css_class("active");
    } else {
      dot->remove_css_class("active");
    }
  }
}

// Empties the box and fills it for the new state, so it may be called again for the same page. The
// page and its frame stay, and with them the click handler and the size.
void CarouselBanner::ShowImage(size_t i, ImageState state, const std::string& file) {
  image_states_[i] = state;
  Gtk::Box& box = *image_boxes_[i];
  while (Gtk::Widget* c = box.get_first_child()) box.remove(*c);
  if (state == ImageState::shown) {
    auto* picture = Gtk::make_managed<Gtk::Picture>();
    picture->set_filename(file);
    // Stretches the picture over the whole page, ignoring its proportions; being allowed to
    // shrink, a large one doesn't demand its natural size.
    picture->set_content_fit(Gtk::ContentFit::FILL);
    picture->set_can_shrink(true);
    picture->set_hexpand(true);
    picture->set_vexpand(true);
    box.append(*picture);
    return;
  }
  auto* placeholder = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
  placeholder->add_css_class("zk-banner-placeholder");
  placeholder->set_hexpand(true);
  placeholder->set_vexpand(true);
  auto* centre = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  centre->set_valign(Gtk::Align::CENTER);
  centre->set_vexpand(true);
  if (state == ImageState::loading) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    centre->append(*spinner);
  } else {
    auto* broken = Gtk::make_managed<Gtk::Image>();
    broken->set_from_icon_name("image-missing-symbolic");
    broken->set_pixel_size(32);
    centre->append(*broken);
    auto* text = Gtk::make_managed<Gtk::Label>(AppLocalizations::of().loadingFailed());
    centre->append(*text);
  }
  placeholder->append(*centre);
  box.append(*placeholder);
}

// Asks first whether the link can be opened, then opens it, and reports a failure of either step.
// A refusal shows the plain text; an error adds its reason after a colon.
void CarouselBanner::OpenLink(const std::string& link) {
  const std::string unable = AppLocalizations::of().unableToOpenLink();
  auto fail = [this, alive = alive_](const std::string& text) {
    // Nothing is reported once the strip is gone or off the screen.
    if (*alive && get_mapped() && links_.showError) links_.showError(text);
  };
  // An unset canOpen counts as a no, so the link isn't tried.
  auto can = links_.canOpen ? links_.canOpen(link) : ui::Result<bool>(false);
  if (!can) return fail(unable + ": " + can.error().Message());
  if (!*can) return fail(unable);
  if (auto opened = links_.open ? links_.open(link) : ui::Result<void>(ui::Fail(ui::Error::State("no handler")));
      !opened) {
    fail(unable + ": " + opened.error().Message());
  }
}

}  // namespace zelk::app::dashboard
