/*
 * Reads a scrolled window's vertical adjustment as a ScrollPosition and builds two aids on it.
 * ScrollToEnd::update() decides whether a scroll is due and defers it to an idle callback;
 * Scroll() then starts the animation, whose handlers write the adjustment. FloatingScrollbar wraps
 * the scroller in an overlay: press and release events set held_, a value change while held sets
 * visible_, and Place() turns that into the pill's text, margin and visibility. A release starts
 * the timer that clears visible_.
 */
#include "app/widgets/scrolling/scroll_aids.h"

#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/box.h>
#include <gtkmm/eventcontrollerlegacy.h>
#include <gtkmm/eventcontrollerscroll.h>
#include <gtkmm/snapshot.h>

#include "app/widgets/context/context.h"
#include "app/widgets/motion/curve.h"
#include "app/widgets/scaffold/common_scaffold.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

// The hint in label-medium, 8 and 4 in from a rounded pill of the highest container colour,
// outlined.
class HintPill : public Gtk::Box {
 public:
  HintPill() {
    label_ = Gtk::make_managed<Gtk::Label>();
    label_->add_css_class("label-medium");
    label_->add_css_class("on-surface-variant");
    label_->set_margin_start(8);
    label_->set_margin_end(8);
    label_->set_margin_top(4);
    label_->set_margin_bottom(4);
    append(*label_);
    set_margin_end(12);
    set_halign(Gtk::Align::END);
    set_valign(Gtk::Align::START);
    set_can_target(false);
  }
  Gtk::Label& label() { return *label_; }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override {
    const ColorScheme& s = Scheme();
    PaintSquircle(snapshot->gobj(), {0, 0, static_cast<double>(get_width()), static_cast<double>(get_height())},
                  AppRadius::all(8), s.surfaceContainerHighest, BorderSide{s.outlineVariant, 1});
    // The label is drawn after the pill's shape, or the fill would cover it.
    Gtk::Box::snapshot_vfunc(snapshot);
  }

 private:
  Gtk::Label* label_ = nullptr;
};

}  // namespace

ScrollPosition PositionOf(Gtk::ScrolledWindow& scroller) {
  auto a = scroller.get_vadjustment();
  // The adjustment's upper bound is the content's length, so the greatest offset is a page less:
  // 1200 of content with a page of 400 gives 800. Content shorter than the page gives an empty
  // range, not a negative one.
  return {a->get_value(), a->get_lower(), std::max(a->get_lower(), a->get_upper() - a->get_page_size()),
          a->get_page_size()};
}

ScrollToEnd::ScrollToEnd(Gtk::ScrolledWindow& scroller, std::function<void()> onCancelToEnd)
    : scroller_(scroller), on_cancel_(std::move(onCancelToEnd)), motion_(scroller, std::chrono::milliseconds(kMillis)) {
  // The user turning the wheel or the touchpad up moves away from the end.
  auto wheel = Gtk::EventControllerScroll::create();
  wheel->set_flags(Gtk::EventControllerScroll::Flags::VERTICAL);
  wheel->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  wheel->signal_scroll().connect(
      [this](double, double dy) {
        if (dy < 0 && on_cancel_) on_cancel_();
        // The event is left unhandled so that the list itself still scrolls.
        return false;
      },
      false);
  scroller.add_controller(wheel);
  motion_.onValue(
      [this](double t) { scroller_.get_vadjustment()->set_value(from_ + (to_ - from_) * curves::kEaseOut(t)); });
  motion_.onStatus([this](Animation::Status status) {
    if (status != Animation::Status::completed) return;
    // New data may have moved the end while it ran.
    if (enabled_ && !IsAtEnd(PositionOf(scroller_)))
      scroller_.get_vadjustment()->set_value(PositionOf(scroller_).maxExtent);
  });
}

// The first call only records the wish. Later calls scroll when enable has just turned true, or
// when it stays true and the data changed.
void ScrollToEnd::update(bool enable, bool dataChanged) {
  const bool was = enabled_;
  enabled_ = enable;
  const bool first = !built_;
  built_ = true;
  if (first || !enable || (was && !dataChanged)) return;
  // After the frame, when the new rows have their heights.
  Glib::signal_idle().connect_once(
      [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) Scroll();
      },
      Glib::PRIORITY_LOW);
}

void ScrollToEnd::Scroll() {
  ScrollPosition p = PositionOf(scroller_);
  if (!scroller_.get_mapped() || IsAtEnd(p)) return;
  // The handler set by onValue() moves between these two ends: from 100 to 300, an eased value of
  // 0.5 gives 200.
  from_ = p.pixels;
  to_ = p.maxExtent;
  if (p.pixels > p.maxExtent) {  // the content shrank under the position
    scroller_.get_vadjustment()->set_value(p.maxExtent);
    return;
  }
  motion_.setValue(0);
  motion_.forward();
}

FloatingScrollbar::FloatingScrollbar(Gtk::ScrolledWindow& scroller, HintBuilder hint, ScrollLayout layout)
    : scroller_(scroller), hint_(std::move(hint)), layout_(layout) {
  set_child(scroller);
  auto* pill = Gtk::make_managed<HintPill>();
  pill_ = pill;
  label_ = &pill->label();
  pill_->set_visible(false);
  add_overlay(*pill_);
  // A button or a finger held down while the list moves is a drag.
  auto legacy = Gtk::EventControllerLegacy::create();
  legacy->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  legacy->signal_event().connect(
      [this](const Glib::RefPtr<const Gdk::Event>& event) {
        switch (event->get_event_type()) {
          case Gdk::Event::Type::BUTTON_PRESS:
          case Gdk::Event::Type::TOUCH_BEGIN:
            held_ = true;
            break;
          case Gdk::Event::Type::BUTTON_RELEASE:
          case Gdk::Event::Type::TOUCH_END:
          case Gdk::Event::Type::TOUCH_CANCEL:
            held_ = false;
            ScheduleHide();
            break;
          default:
            break;
        }
        return false;
      },
      false);
  add_controller(legacy);
  scroller_.get_vadjustment()->signal_value_changed().connect([this] {
    // A press alone shows nothing; the list has to move while held. Moving again also cancels a
    // hide still pending from an earlier release.
    if (held_) {
      hide_.disconnect();
      visible_ = true;
    }
    Place();
  });
}

FloatingScrollbar::~FloatingScrollbar() { hide_.disconnect(); }

bool FloatingScrollbar::pillShown() const { return pill_->get_visible(); }

void FloatingScrollbar::ScheduleHide() {
  // Dropping the earlier timer makes the delay count from the latest release.
  hide_.disconnect();
  if (!visible_) return;
  hide_ = Glib::signal_timeout().connect(
      [this] {
        visible_ = false;
        Place();
        return false;
      },
      kHideMillis);
}

void FloatingScrollbar::Place() {
  const ScrollPosition p = PositionOf(scroller_);
  std::optional<std::string> text;
  std::optional<double> center;
  if (visible_) {
    int min = 0, nat = 0, b1 = 0, b2 = 0;
    pill_->measure(Gtk::Orientation::VERTICAL, -1, min, nat, b1, b2);
    // The top margin is the one an earlier call set to position the pill, so leaving it in would
    // make the height depend on where the pill was.
    nat -= pill_->get_margin_top() + pill_->get_margin_bottom();  // measured with its margins
    center = PillCenter(p, {}, get_height(), BottomInsetOf(*this), nat, layout_);
    if (center && hint_) text = hint_(ScrollFraction(p));
    // The margin places the pill's top edge: a centre of 80 with a height of 20 gives 70.
    if (center && text) pill_->set_margin_top(static_cast<int>(std::lround(*center - nat / 2.0)));
  }
  if (text) label_->set_text(*text);
  // The text is empty when the drag is over, the content fits, or the builder gives no hint; each
  // of these hides the pill.
  pill_->set_visible(text.has_value());
}

}  // namespace zelk::app::widgets
