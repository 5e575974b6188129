/*
 * Dims the area it fills and shows a centred card with a ring and a message. A click released
 * outside the card calls the dismiss callback, if one was given; the overlay does not hide itself.
 */
#include "app/pages/loading_overlay.h"

#include <gtkmm/gestureclick.h>

#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {

LoadingOverlay::LoadingOverlay(std::function<void()> dismiss)
    : Gtk::Box(Gtk::Orientation::VERTICAL), dismiss_(std::move(dismiss)) {
  const auto& s = widgets::Scheme();
  InstallPageCss("loading-overlay",
                 ".zk-loading-dim { background-color: rgba(0,0,0,0.3); }\n"
                 ".zk-loading-card { background-color: " +
                     widgets::CssColor(s.surface) +
                     "; border-radius: 16px; padding: 24px 32px; box-shadow: 0 4px 16px rgba(0,0,0,0.26); }\n"
                     ".zk-loading-card label { color: " +
                     widgets::CssColor(s.onSurface) + "; font-size: 16pt; font-weight: bold; }\n");
  add_css_class("zk-loading-dim");
  set_hexpand(true);
  set_vexpand(true);
  card_.add_css_class("zk-loading-card");
  card_.set_spacing(16);
  card_.set_halign(Gtk::Align::CENTER);
  card_.set_valign(Gtk::Align::CENTER);
  // Takes the box's spare height, so that CENTER puts the card in the middle; without it the card
  // would sit at the top.
  card_.set_vexpand(true);
  ring_.set_halign(Gtk::Align::CENTER);
  message_.set_text(AppLocalizations::of().checkingSubscription());
  card_.append(ring_);
  card_.append(message_);
  append(card_);
  widgets::SetAccessibleName(*this, AppLocalizations::of().checkingSubscription());

  // Claiming a press on the card denies it to the click gesture on the overlay around it.
  auto swallow = Gtk::GestureClick::create();
  swallow->signal_pressed().connect(
      [gesture = swallow.get()](int, double, double) { gesture->set_state(Gtk::EventSequenceState::CLAIMED); });
  card_.add_controller(swallow);
  auto dim = Gtk::GestureClick::create();
  dim->signal_released().connect([this](int, double x, double y) {
    graphene_point_t at{static_cast<float>(x), static_cast<float>(y)}, inCard;
    // The release point is in the overlay's coordinates and is translated into the card's. This
    // covers a press begun on the dim and let go over the card.
    if (gtk_widget_compute_point(GTK_WIDGET(gobj()), GTK_WIDGET(card_.gobj()), &at, &inCard) &&
        card_.contains(inCard.x, inCard.y))
      return;
    if (dismiss_) dismiss_();
  });
  add_controller(dim);
}

}  // namespace zelk::app::pages
