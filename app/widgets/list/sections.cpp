/*
 * Builds headers, card rows and whole sections from managed widgets. generateSectionV3 attaches a
 * position to a wrapper around the first and last items; a card row looks it up through its
 * ancestors and derives its corners and divider from it. A row is built before it has a place, so
 * it works out its divider again when mapped. A row with a focusable trailing control shares one
 * button click with it: a gesture notes where the press landed, and the click callback reads that
 * note to decide which of the two acts.
 */
#include "app/widgets/list/sections.h"

#include <glibmm/main.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/separator.h>

#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"
#include "app/widgets/context/scope.h"

namespace zelk::app::widgets {

Insets ListHeaderPadding() {
  CommonTheme& t = Theme();
  return {t.mAp(16), t.mAp(24), t.mAp(8), t.mAp(8)};
}

ListHeader::ListHeader(const std::string& title, std::optional<std::string> subtitle, std::vector<Gtk::Widget*> actions,
                       std::optional<Insets> padding)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, actions.empty() ? 0 : 12) {
  ApplyInsets(*this, padding.value_or(ListHeaderPadding()));
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  column->set_hexpand(true);
  auto* t = Gtk::make_managed<Gtk::Label>(title);
  t->set_xalign(0);
  t->set_wrap(true);
  // The line limit takes effect only together with wrapping and ellipsizing: a longer title is cut
  // at the end of its second line.
  t->set_lines(2);
  t->set_ellipsize(Pango::EllipsizeMode::END);
  t->add_css_class("list-header");
  column->append(*t);
  if (subtitle) {
    auto* s = Gtk::make_managed<Gtk::Label>(*subtitle);
    s->set_xalign(0);
    s->add_css_class("body-small");
    s->add_css_class("outline-text");
    column->append(*s);
  }
  append(*column);
  if (!actions.empty()) {
    Gtk::Box* row = GenActions(actions);
    row->set_halign(Gtk::Align::END);
    append(*row);
  }
  set_valign(subtitle ? Gtk::Align::START : Gtk::Align::CENTER);
  column->set_valign(subtitle ? Gtk::Align::START : Gtk::Align::CENTER);
}

std::optional<ItemPosition> ItemPositionOf(const Gtk::Widget& widget) {
  ItemPosition* p = Scope<ItemPosition>::Find(widget);
  return p ? std::optional(*p) : std::nullopt;
}

void AttachItemPosition(Gtk::Widget& widget, ItemPosition position) { Scope<ItemPosition>::Attach(widget, position); }

namespace {

Gtk::Widget& DecorationContent(const DecorationListItemOptions& o) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  ListTileOptions tile;
  tile.title = o.title;
  tile.subtitle = o.subtitle;
  tile.trailing = o.trailing;
  tile.horizontalTitleGap = o.horizontalTitleGap;
  tile.minVerticalPadding = o.minVerticalPadding.value_or(6);
  tile.minTileHeight = 54;
  tile.padding = o.contentPadding;
  column->append(*Gtk::make_managed<ListTile>(tile, Insets{16, 0, 16, 0}));
  auto* line = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
  line->set_margin_start(14);
  line->set_margin_end(14);
  // The separator must stay the last child appended, because the DecorationListItem constructor
  // finds the divider by that place.
  column->append(*line);
  return *column;
}

CommonCardOptions DecorationCard(const DecorationListItemOptions& o) {
  CommonCardOptions c;
  c.type = CommonCardType::filled;
  c.isSelected = o.selected;
  c.isError = o.error;
  // The dragged copy gets no callback at all, and the constructor below skips its press handling
  // for it too.
  if (!o.dragged) c.onPressed = o.onPressed;
  c.accessibleName = o.subtitle ? o.title + ", " + *o.subtitle : o.title;
  return c;
}

}  // namespace

// The base class is initialised before options_, so both helpers read the options before they are
// moved from. The body has to use options_ instead.
DecorationListItem::DecorationListItem(DecorationListItemOptions options)
    : CommonCard(DecorationContent(options), DecorationCard(options)), options_(std::move(options)) {
  // The divider is the content column's last child.
  divider_ = get_child()->get_first_child()->get_last_child();
  // Any other trailing widget needs no telling apart, and the card keeps the callback given by
  // DecorationCard.
  if (options_.trailing && options_.trailing->get_focusable() && !options_.dragged) {
    // The row is a button, which takes every click inside it (its gesture claims the press on
    // its way down): where the press landed tells the control's click from the row's.
    auto presses = Gtk::GestureClick::create();
    presses->set_button(GDK_BUTTON_PRIMARY);
    presses->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    presses->signal_pressed().connect([this](int, double x, double y) {
      Gtk::Widget* control = Control();
      double cx = 0, cy = 0;
      // The press comes in the row's coordinates and is converted to the control's for the hit
      // test. An unusable control or a failed conversion counts as a press on the row.
      press_on_control_ = control && translate_coordinates(*control, x, y, cx, cy) && control->contains(cx, cy);
    });
    // A press that ends in no click is forgotten once its release has been handled.
    presses->signal_released().connect([this](int, double, double) {
      // Clearing is put off to idle because the click of this same release may still have to read
      // the flag. Binding to the row, which is trackable, drops the call if the row is destroyed
      // first.
      Glib::signal_idle().connect_once(sigc::mem_fun(*this, &DecorationListItem::ForgetPress));
    });
    add_controller(presses);
    // The flag is used up by each click. A click from the keyboard has no press before it, so it
    // runs the row's action. Control() is asked again because the control may have been hidden or
    // disabled since the press; the click then goes to the row.
    setOnPressed([this, press = options_.onPressed] {
      Gtk::Widget* control = press_on_control_ ? Control() : nullptr;
      press_on_control_ = false;
      if (control) {
        // For a check box this toggles it, so its own toggled handler runs and the row's callback
        // does not.
        control->activate();
      } else if (press) {
        press();
      }
    });
    // A button keeps its children out of the focus chain: Tab steps between the two here.
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType state) {
          if (key != GDK_KEY_Tab && key != GDK_KEY_ISO_Left_Tab && key != GDK_KEY_KP_Tab) return false;
          Gtk::Widget* control = Control();
          if (!control) return false;
          // Shift+Tab can arrive as a key of its own, ISO_Left_Tab, or as Tab with the Shift bit
          // set; both mean backward.
          const bool backward =
              key == GDK_KEY_ISO_Left_Tab || (state & Gdk::ModifierType::SHIFT_MASK) == Gdk::ModifierType::SHIFT_MASK;
          // Only the two steps inside the row are handled. Tab on the control or Shift+Tab on the
          // row returns false, which leaves the key to the usual focus movement out of the row.
          if (has_focus() && !backward) return control->grab_focus();
          if (control->has_focus() && backward) return grab_focus();
          return false;
        },
        false);
    add_controller(keys);
  }
  // During construction the row has no parent and finds no position, so the call below treats it
  // like a middle row. By the time it is mapped it stands in its section and the lookup can
  // succeed.
  signal_map().connect([this] { Place(); });
  Place();
}

Gtk::Widget* DecorationListItem::Control() const {
  Gtk::Widget* c = options_.trailing;
  // Checked at every use, since these states can change while the row lives. is_sensitive also
  // takes the ancestors into account, so an insensitive row has no usable control.
  return c && c->get_focusable() && c->get_visible() && c->is_sensitive() ? c : nullptr;
}

BorderRadius DecorationListItem::corners() const {
  if (options_.dragged) return AppRadius::all(0);
  auto p = ItemPositionOf(*this);
  const bool start = p && IsStart(*p), end = p && IsEnd(*p);
  // The top pair comes first, then the bottom pair: a start row gives 24, 24, 0, 0, a lone row 24
  // four times, and a middle row or one without a position only zeros.
  return {start ? 24.0 : 0.0, start ? 24.0 : 0.0, end ? 24.0 : 0.0, end ? 24.0 : 0.0};
}

bool DecorationListItem::dividerVisible() const {
  auto p = ItemPositionOf(*this);
  // A row without a position keeps its divider, just as a middle one does.
  return !options_.error && !options_.dragged && !(p && IsEnd(*p));
}

void DecorationListItem::Place() {
  divider_->set_visible(dividerVisible());
  queue_draw();
}

Gtk::CheckButton* CommonCheckBox(bool value, std::function<void(bool)> onChanged, const std::string& accessibleName) {
  auto* box = Gtk::make_managed<Gtk::CheckButton>();
  // Set before the signal is connected, so building the box does not call onChanged.
  box->set_active(value);
  box->add_css_class("circle");
  SetAccessibleName(*box, accessibleName);
  if (onChanged) box->signal_toggled().connect([box, onChanged] { onChanged(box->get_active()); });
  return box;
}

DecorationListItem* SelectedDecorationListItem(const std::string& title, std::optional<std::string> subtitle,
                                               bool selected, bool selectionMode, std::function<void()> onSelect,
                                               std::function<void()> onTap, bool error) {
  DecorationListItemOptions o;
  o.title = title;
  o.subtitle = std::move(subtitle);
  o.selected = selected;
  o.error = error;
  o.contentPadding = Insets{16, 0, 0, 0};
  // The box calls onSelect in either mode and without a check, so onSelect must be callable. The
  // new state is not passed on.
  o.trailing = CommonCheckBox(
      selected, [onSelect](bool) { onSelect(); }, title);
  o.onPressed = selectionMode ? onSelect : onTap;
  if (!o.onPressed) o.onPressed = [] {};  // a row without a press is insensitive, its box with it
  return Gtk::make_managed<DecorationListItem>(std::move(o));
}

Gtk::Box* generateSection(const std::vector<Gtk::Widget*>& items, std::optional<std::string> title, bool isFirst) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  // Without items the title is dropped as well, and the caller gets an empty box, not null.
  if (!items.empty() && title) {
    Insets padding = ListHeaderPadding();
    if (isFirst) padding.top = Theme().ap(8);
    box->append(*Gtk::make_managed<ListHeader>(*title, std::nullopt, std::vector<Gtk::Widget*>{}, padding));
  }
  for (Gtk::Widget* item : items) box->append(*item);
  return box;
}

Gtk::Box* generateSectionV2(const std::vector<Gtk::Widget*>& items, const std::string& title) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  if (items.empty()) return box;
  box->append(*Gtk::make_managed<ListHeader>(title));
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  for (size_t i = 0; i < items.size(); ++i) {
    CommonCardOptions c;
    c.type = CommonCardType::filled;
    // Three items get top and bottom radii of 16 and 4, then 4 and 4, then 4 and 16; a single item
    // gets 16 on both.
    const double top = i == 0 ? 16 : 4, bottom = i + 1 == items.size() ? 16 : 4;
    c.shape = BorderRadius{top, top, bottom, bottom};
    auto* card = Gtk::make_managed<CommonCard>(*items[i], c);
    card->set_can_focus(true);
    column->append(*card);
  }
  box->append(*column);
  return box;
}

Gtk::Box* generateSectionV3(const std::vector<Gtk::Widget*>& items, const std::string& title) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  if (items.empty()) return box;
  box->append(*Gtk::make_managed<ListHeader>(title));
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  for (size_t i = 0; i < items.size(); ++i) {
    const ItemPosition p = PositionOf(i, items.size());
    // Of three items, 0 and 2 are wrapped and 1 is appended as it is. A middle row needs no
    // wrapper, since finding no position gives it the same square corners and divider.
    if (p != ItemPosition::middle) {
      auto* wrap = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
      AttachItemPosition(*wrap, p);
      wrap->append(*items[i]);
      column->append(*wrap);
    } else {
      column->append(*items[i]);
    }
  }
  box->append(*column);
  return box;
}

}  // namespace zelk::app::widgets
