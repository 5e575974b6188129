/*
 * Paints a page colour with a band across the top, and keeps a card's width in step with its own.
 * Colours come from the theme and the primary colour provider, and each change queues a redraw.
 * The width is noted during allocation and applied to the card later, from an idle callback.
 */
#include "app/pages/auth_page_backdrop.h"

#include <glibmm/main.h>
#include <gtkmm/snapshot.h>

#include <algorithm>

#include "app/pages/auth_page_colors.h"
#include "app/providers/remote_state.h"
#include "app/widgets/context/context.h"

namespace zelk::app::pages {
namespace {

GdkRGBA Rgba(const colour::Color& c) {
  return {static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a)};
}

}  // namespace

AuthPageBackdrop::AuthPageBackdrop() : Glib::ObjectBase("AuthPageBackdrop") {
  set_hexpand(true);
  set_vexpand(true);
}

void AuthPageBackdrop::setColors(colour::Color page, colour::Color band) {
  page_ = page;
  band_ = band;
  queue_draw();
}

// Paints once now and again at each provider change. The callback keeps a reference to the
// container, which must outlive the subscription.
void AuthPageBackdrop::followPrimaryColour(ui::store::Container& container) {
  auto paint = [this, &container] {
    const auto& scheme = widgets::Scheme();
    const auto page = scheme.dark ? colour::Color::FromArgb(0xFF121214) : colour::Color{1, 1, 1, 1};
    setColors(page, HeaderBackground(HeaderSeed(scheme, container.read(effectivePrimaryColorProvider)), scheme.dark));
  };
  paint();
  primary_sub_ = container.listen(effectivePrimaryColorProvider,
                                  [paint](const std::optional<int64_t>*, const std::optional<int64_t>&) { paint(); });
}

void AuthPageBackdrop::size_allocate_vfunc(int width, int height, int baseline) {
  Gtk::Widget::size_allocate_vfunc(width, height, baseline);
  if (width == width_) return;
  width_ = width;
  if (!card_) return;
  // Drops a pending resize, so several allocations in a row end in one. The request waits for idle
  // because asking for a new size during allocation disturbs the layout pass under way.
  card_width_.disconnect();
  card_width_ = Glib::signal_idle().connect([this] {
    // Nine tenths of the width, at most 400: 400 gives 360, while 1000 gives 900 and is cut to
    // 400.
    card_->set_size_request(std::min(width_ * 9 / 10, 400), -1);
    return false;
  });
}

void AuthPageBackdrop::sizeCard(Gtk::Widget& card) { card_ = &card; }

void AuthPageBackdrop::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  GtkSnapshot* s = snapshot->gobj();
  const GdkRGBA page = Rgba(page_), band = Rgba(band_);
  graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, w, h);
  gtk_snapshot_append_color(s, &page, &all);
  graphene_rect_t top = GRAPHENE_RECT_INIT(0, 0, w, static_cast<float>(h * kBandShare));
  // Drawn after the page colour, so it covers the top share of it.
  gtk_snapshot_append_color(s, &band, &top);
}

}  // namespace zelk::app::pages
