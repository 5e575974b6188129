/*
 * Builds the theme sheet: brightness mode, colour palette, pure black and text scale. Controls
 * write to the theme record in the store, and the widgets follow that record instead of updating
 * themselves on a click, so a change made elsewhere shows too. The mode cards and the slider line
 * are updated in place, while the palette block is torn down and built again. Dialogs run as
 * coroutines that write only after a positive answer. Handlers keep the store by reference, so it
 * must outlive the widgets.
 */
#include "app/pages/settings/theme_view.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scale.h>

#include <cmath>

#include "app/common/async/async.h"
#include "app/l10n/labels.h"
#include "app/pages/settings/config_items.h"
#include "app/providers/color_scheme_state.h"
#include "app/providers/config_state.h"
#include "app/providers/remote_state.h"
#include "app/state/global_state.h"
#include "app/status/status_manager.h"
#include "app/widgets/card/common_card.h"
#include "app/widgets/card/info_header.h"
#include "app/widgets/context/context.h"
#include "app/widgets/focus/kept_focus.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/list/options_dialog.h"
#include "app/widgets/modal/common_dialog.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/palette/palette.h"
#include "app/widgets/schemes/kit_scheme.h"
#include "app/widgets/theme/paint.h"
#include "app/widgets/theme/widget_style.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;
// The palette is laid out for this fixed width of 318, not a measured one. The 32 matches the two
// side margins of 16 that ThemeView sets.
constexpr double kSheetContentWidth = 350 - 32;
// Both the slider's range and the clamp on what it writes, shown as 80% to 140%.
constexpr double kMinScale = 0.8;
constexpr double kMaxScale = 1.4;

// The callback edits the record in place, so a caller sets its own fields and the others keep
// their values.
void WriteTheme(Store& s, const std::function<void(ThemeProps&)>& change) {
  WriteState(s, themeSettingProvider, change);
}

// A block: a header with a title and an icon, the child 16 below.
Gtk::Box* ItemCard(const std::string& title, const char* icon, Gtk::Widget& child,
                   std::vector<Gtk::Widget*> actions = {}) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  box->append(*Gtk::make_managed<widgets::InfoHeader>(widgets::Info{title, std::string(icon)}, std::move(actions),
                                                      widgets::Insets{0, 0, 0, 0}));
  box->append(child);
  return box;
}

Gtk::Widget* ThemeModeItem(Store& s) {
  const auto& l = L::of();
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
  row->set_homogeneous(true);
  row->set_size_request(-1, 56);
  struct Mode {
    ThemeMode mode;
    std::string label;
    const char* icon;
  };
  const std::vector<Mode> modes{{ThemeMode::system, l.auto_(), "display-brightness-symbolic"},
                                {ThemeMode::light, l.light(), "weather-clear-symbolic"},
                                {ThemeMode::dark, l.dark(), "weather-clear-night-symbolic"}};
  // Shared so that the follower below still has the list after this function returns. The card
  // pointers do not own; the cards belong to the row.
  auto cards = std::make_shared<std::vector<std::pair<ThemeMode, widgets::CommonCard*>>>();
  for (const Mode& m : modes) {
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    content->set_halign(Gtk::Align::CENTER);
    content->append(*RowIcon(m.icon));
    content->append(*Gtk::make_managed<Gtk::Label>(m.label));
    widgets::CommonCardOptions o;
    o.isSelected = s.read(themeSettingProvider).themeMode == m.mode;
    o.accessibleName = m.label;
    // The mode is copied because `m` refers into a local vector that is gone by the time of a
    // click. The press only writes; the highlight moves when the store reports the new mode.
    o.onPressed = [&s, mode = m.mode] { WriteTheme(s, [mode](ThemeProps& t) { t.themeMode = mode; }); };
    auto* card = Gtk::make_managed<widgets::CommonCard>(*content, o);
    card->set_hexpand(true);
    cards->emplace_back(m.mode, card);
    row->append(*card);
  }
  FollowSelection<ThemeMode>(*row, s, Select(themeSettingProvider, [](const ThemeProps& t) { return t.themeMode; }),
                             [cards](const ThemeMode& mode) {
                               for (auto& [m, card] : *cards) card->setSelected(m == mode);
                             });
  return ItemCard(l.themeMode(), "display-brightness-symbolic", *row);
}

// The scheme one colour makes (none: the desktop's) for the current brightness, as the
// previews show it.
colour::ColorScheme SchemeOf(Store& s, std::optional<int64_t> color) {
  // Read at each call, so a preview made after a switch to dark takes the dark scheme.
  const Brightness brightness = widgets::Scheme().dark ? Brightness::dark : Brightness::light;
  return widgets::KitScheme(s.read(genColorSchemeProvider({brightness, color, /*ignoreConfig=*/true})));
}

// The mask drops the alpha byte: 0xFF0A0B0C gives #0A0B0C, and 0 gives #000000.
std::string HexOf(int64_t color) { return fmt::format("#{:06X}", static_cast<uint32_t>(color) & 0xFFFFFF); }

// An empty colour is the desktop's tile: pressing it stores the empty optional, and its name is
// the default text as there is no hex value. The side is cut to whole pixels, so 67.5 becomes 67.
Gtk::Widget* ColorTile(Store& s, std::optional<int64_t> color, bool selected, double side) {
  Gtk::Widget* box = widgets::ColorSchemeBox(
      SchemeOf(s, color), color.has_value(), selected,
      [&s, color] { WriteTheme(s, [color](ThemeProps& t) { t.primaryColor = color; }); },
      color ? HexOf(*color) : L::of().defaultText());
  box->set_size_request(static_cast<int>(side), static_cast<int>(side));
  return box;
}

// The palette dialog: a colour picked in the palette (transparent black until the user moves
// it), shown on a button themed by its scheme; none when cancelled.
ui::Task<std::optional<int64_t>> PickColor(widgets::ModalHost& host, Store& s) {
  const auto& l = L::of();
  // Shared by the palette's handler, which writes it, and the confirm button, which reads it.
  // Confirming without a move answers 0, which is a colour and not a cancel.
  auto value = std::make_shared<int64_t>(0);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  auto* preview = Gtk::make_managed<Gtk::Button>(HexOf(0));
  preview->set_halign(Gtk::Align::CENTER);
  preview->set_margin_top(24);
  auto paint = [&s, preview](int64_t color) {
    const colour::ColorScheme scheme = SchemeOf(s, color);
    preview->set_label(HexOf(color));
    widgets::StyleWidget(*preview, "background: " + widgets::CssColor(scheme.primary) +
                                       "; color: " + widgets::CssColor(scheme.onPrimary) +
                                       "; border-radius: 20px; padding: 8px 24px;");
  };
  // Styles the button for the starting colour, since the palette's handler paints it only on a
  // pick.
  paint(0);
  auto* palette = Gtk::make_managed<widgets::Palette>(
      0, l.preview(), [&s](colour::Argb c) { return SchemeOf(s, static_cast<int64_t>(c)); },
      [value, paint](colour::Argb c) {
        *value = static_cast<int64_t>(c);
        paint(*value);
      });
  palette->set_size_request(250, 250);
  palette->set_margin_top(8);
  column->append(*palette);
  column->append(*preview);
  // The builder may capture by reference because the coroutine's frame keeps these locals while it
  // waits. The click handlers run after the builder has returned, so they copy `close` and
  // `value`.
  auto result = co_await widgets::ShowModal<int64_t>(
      host, widgets::LayerOptions{}, [&](std::function<void(std::optional<int64_t>)> close) {
        auto* cancel = Gtk::make_managed<Gtk::Button>(l.cancel());
        cancel->add_css_class("flat");
        cancel->signal_clicked().connect([close] { close(std::nullopt); });
        auto* confirm = Gtk::make_managed<Gtk::Button>(l.confirm());
        confirm->add_css_class("flat");
        confirm->signal_clicked().connect([close, value] { close(*value); });
        return static_cast<Gtk::Widget*>(
            Gtk::make_managed<widgets::CommonDialog>(l.palette(), *column, std::vector<Gtk::Widget*>{cancel, confirm}));
      });
  co_return result;
}

// A picked colour joins the end of the palette, unless the palette holds it.
ui::Task<void> AddColor(Gtk::Widget* anchor, Store& s) {
  // The anchor is used only before the first wait. The palette block can be rebuilt while the
  // dialog is open, which removes the button that started this.
  widgets::ModalHost* host = widgets::ModalHost::Of(*anchor);
  if (!host) co_return;
  std::optional<int64_t> picked = co_await PickColor(*host, s);
  if (!picked) co_return;
  // Read after the dialog closes, so colours added in the meantime count. Whole values are
  // compared, alpha included: 0 and 0xFF000000 are two entries though both read #000000.
  const std::vector<int64_t>& colors = s.read(themeSettingProvider).primaryColors;
  if (std::find(colors.begin(), colors.end(), *picked) != colors.end()) {
    (void)showNotifier(L::of().existsTip(L::of().colorSchemes()), MessageLevel::warning);
    co_return;
  }
  // Adds the colour without selecting it, as the primary colour stays. The write triggers the
  // rebuild that shows the new tile.
  WriteTheme(s, [c = *picked](ThemeProps& t) { t.primaryColors.push_back(c); });
}

Gtk::Widget* AddTile(Store& s, double side) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("list-add-symbolic");
  icon->set_pixel_size(32);
  button->set_child(*icon);
  button->add_css_class("tonal");
  button->set_tooltip_text(L::of().add());
  widgets::SetAccessibleName(*button, L::of().add());
  button->set_size_request(static_cast<int>(side), static_cast<int>(side));
  // The button passes itself as the anchor from which the modal host is found.
  button->signal_clicked().connect([button, &s] { ui::Spawn(AddColor(button, s)); });
  return button;
}

// As in AddColor, the anchor serves only to find the host before waiting. The current variant goes
// into the request as the dialog's selection, and a dismissed dialog leaves the record alone.
ui::Task<void> ChangeSchemeVariant(Gtk::Widget* anchor, Store& s) {
  widgets::ModalHost* host = widgets::ModalHost::Of(*anchor);
  if (!host) co_return;
  const std::vector<SchemeVariant> variants{
      SchemeVariant::tonalSpot, SchemeVariant::fidelity, SchemeVariant::monochrome,
      SchemeVariant::neutral,   SchemeVariant::vibrant,  SchemeVariant::expressive,
      SchemeVariant::content,   SchemeVariant::rainbow,  SchemeVariant::fruitSalad};
  widgets::OptionsDialogRequest<SchemeVariant> request{
      L::of().colorSchemes(), variants, s.read(themeSettingProvider).schemeVariant,
      [](const SchemeVariant& v) { return DynamicSchemeVariantL10n::label(v); }};
  std::optional<SchemeVariant> chosen = co_await widgets::ShowOptionsDialog(*host, std::move(request));
  if (chosen) WriteTheme(s, [v = *chosen](ThemeProps& t) { t.schemeVariant = v; });
}

ui::Task<void> ResetColors(Store& s) {
  auto answer = co_await globalState().showMessage(L::of().resetTip());
  // Each layer is tested before the next is unwrapped, so a missing answer and a plain no both end
  // here.
  if (!answer || !*answer || !**answer) co_return;
  // One write for the three fields, so listeners do not see a half-reset palette. Mode, pure black
  // and text scale are kept.
  WriteTheme(s, [](ThemeProps& t) {
    t.primaryColor = ThemeProps::kDefaultPrimaryColor;
    t.primaryColors = ThemeProps::DefaultPrimaryColors();
    t.schemeVariant = SchemeVariant::content;
  });
}

// The palette block, built again whenever the theme record or the effective colour changes.
class PrimaryColorItem : public Gtk::Box {
 public:
  // Builds once directly, then on each notice. Both providers are needed because the effective
  // colour can change while the theme record stays the same, and the selected tile may depend on
  // it.
  explicit PrimaryColorItem(Store& s) : Gtk::Box(Gtk::Orientation::VERTICAL, 0), store_(s) {
    Rebuild();
    auto again = [this](auto*, const auto&) { Rebuild(); };
    subscriptions_.push_back(s.listen(themeSettingProvider, again));
    subscriptions_.push_back(s.listen(effectivePrimaryColorProvider, again));
  }

 private:
  void Rebuild() {
    // Must come before the children are removed, as a focused tile goes with them. Restore runs
    // last, once the new tiles are in place.
    const auto kept = widgets::KeptFocus::Take(*this);
    while (Gtk::Widget* child = get_first_child()) remove(*child);
    const auto& l = L::of();
    const ThemeProps& theme = store_.read(themeSettingProvider);
    const std::optional<int64_t> current = CurrentThemeColor(store_);
    const PaletteLayout layout = PaletteLayoutFor(kSheetContentWidth);
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_row_spacing(16);
    grid->set_column_spacing(16);
    // The leading empty entry gives the desktop's colour the first tile. It is the selected one
    // when CurrentThemeColor returns empty.
    std::vector<std::optional<int64_t>> entries{std::nullopt};
    for (int64_t c : theme.primaryColors) entries.emplace_back(c);
    // Fills the grid row by row: with 4 columns, entry 5 lands in column 1 of row 1.
    for (size_t i = 0; i < entries.size(); ++i)
      grid->attach(*ColorTile(store_, entries[i], entries[i] == current, layout.side),
                   static_cast<int>(i) % layout.columns, static_cast<int>(i) / layout.columns);
    const size_t add = entries.size();
    // The add tile takes the cell after the last colour: six entries in 4 columns put it in column
    // 2 of row 1.
    grid->attach(*AddTile(store_, layout.side), static_cast<int>(add) % layout.columns,
                 static_cast<int>(add) / layout.columns);
    std::vector<Gtk::Widget*> actions;
    auto* variant = Gtk::make_managed<Gtk::Button>(DynamicSchemeVariantL10n::label(theme.schemeVariant));
    variant->add_css_class("suggested-action");
    variant->signal_clicked().connect([this, variant] { ui::Spawn(ChangeSchemeVariant(variant, store_)); });
    actions.push_back(variant);
    // Depends on the primary colour alone; an added colour or another variant does not bring up
    // the button.
    if (theme.primaryColor != ThemeProps::kDefaultPrimaryColor) {
      auto* reset = Gtk::make_managed<Gtk::Button>();
      reset->set_icon_name("edit-undo-symbolic");
      reset->set_tooltip_text(l.reset());
      widgets::SetAccessibleName(*reset, l.reset());
      reset->signal_clicked().connect([this] { ui::Spawn(ResetColors(store_)); });
      actions.push_back(reset);
    }
    append(*ItemCard(l.themeColor(), "applications-graphics-symbolic", *grid, std::move(actions)));
    kept.Restore(*this);
  }
  Store& store_;
  // Kept as long as the block, since the listeners capture `this`.
  std::vector<ui::store::Subscription> subscriptions_;
};

// The getter and setter must name the same field, or the switch would show one value and write
// another.
Gtk::Widget* PureBlackItem(Store& s) {
  return Toggle(
             themeSettingProvider, Msg(&L::pureBlackMode), {}, "weather-clear-night-symbolic",
             [](const ThemeProps& t) { return t.pureBlack; }, [](ThemeProps& t, bool on) { t.pureBlack = on; })
      .build(s);
}

// The switch and the slider edit two fields of one record, so turning the fixed scale off keeps
// the chosen value for the next time.
Gtk::Widget* TextScaleFactorItem(Store& s) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  column->append(*Toggle(
                      themeSettingProvider, Msg(&L::textScale), {}, "format-text-bold-symbolic",
                      [](const ThemeProps& t) { return t.textScale.enable; },
                      [](ThemeProps& t, bool on) { t.textScale.enable = on; })
                      .build(s));
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 32);
  line->set_margin_start(16);
  line->set_margin_end(16);
  auto* slider = Gtk::make_managed<Gtk::Scale>(Gtk::Orientation::HORIZONTAL);
  slider->set_range(kMinScale, kMaxScale);
  slider->set_draw_value(false);
  slider->set_hexpand(true);
  // Set after the range, because GTK clamps a value to the range in force.
  slider->set_value(s.read(themeSettingProvider).textScale.scale);
  widgets::SetAccessibleName(*slider, L::of().textScale());
  auto* label = Gtk::make_managed<Gtk::Label>();
  auto show = [slider, label, line](const TextScale& scale) {
    // Rounded, not cut: 1.15 * 100 falls just below 115 in floating point and would otherwise read
    // 114%.
    label->set_text(std::to_string(static_cast<int>(std::lround(scale.scale * 100))) + "%");
    // Skips a slider that already stands at the stored value, as it does when the change came from
    // a drag.
    if (std::abs(slider->get_value() - scale.scale) > 1e-9) slider->set_value(scale.scale);
    // Inactive and greyed while the fixed scale is off.
    line->set_sensitive(scale.enable);
    line->set_opacity(scale.enable ? 1.0 : 0.38);
  };
  show(s.read(themeSettingProvider).textScale);
  // Connected after the initial value is set, so opening the page writes nothing, even if the
  // stored scale lies outside the range and the slider clamps it.
  slider->signal_value_changed().connect([slider, &s] {
    const double v = std::clamp(slider->get_value(), kMinScale, kMaxScale);
    // Ends the loop between store and slider: when `show` moves the slider to a stored value
    // within the range, the two agree and nothing is written back.
    if (std::abs(s.read(themeSettingProvider).textScale.scale - v) > 1e-9)
      WriteTheme(s, [v](ThemeProps& t) { t.textScale.scale = v; });
  });
  // Follows the whole text scale, as the line needs both the number and the switch's state.
  FollowSelection<TextScale>(*line, s, Select(themeSettingProvider, [](const ThemeProps& t) { return t.textScale; }),
                             show);
  line->append(*slider);
  line->append(*label);
  column->append(*line);
  return column;
}

}  // namespace

// Takes one column per started 96 of width, at least 3, and shares what the gaps leave. A width of
// 318 gives 4 columns with a side of (318 - 48) / 4 = 67.5; 200 gives 3 with a side of 56. The 16
// must match the grid's column spacing, or the tiles would not fill the width. The width must
// exceed 32 for a positive side.
PaletteLayout PaletteLayoutFor(double width) {
  PaletteLayout layout;
  layout.columns = std::max(3, static_cast<int>(std::ceil(width / 96)));
  layout.side = (width - 16.0 * (layout.columns - 1)) / layout.columns;
  return layout;
}

// The colour whose tile is marked as selected. A stored default is replaced by the effective
// colour; another stored value, an empty one included, is returned as it is.
std::optional<int64_t> CurrentThemeColor(Store& s) {
  const std::optional<int64_t> stored = s.read(themeSettingProvider).primaryColor;
  if (stored == ThemeProps::kDefaultPrimaryColor) return s.read(effectivePrimaryColorProvider);
  return stored;
}

Gtk::Widget* ThemeView(Store& s) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  auto* padded = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  padded->set_margin_start(16);
  padded->set_margin_end(16);
  padded->set_margin_top(8);
  padded->append(*ThemeModeItem(s));
  padded->append(*Gtk::make_managed<PrimaryColorItem>(s));
  // Only the mode and palette blocks sit inside the side margins. The two items below go straight
  // into the outer column, and the slider line sets its own 16 on each side.
  column->append(*padded);
  column->append(*PureBlackItem(s));
  column->append(*TextScaleFactorItem(s));
  column->set_margin_bottom(32);
  return ScrolledList(*column);
}

// Each call builds a new view with its own store subscriptions.
Gtk::Widget* ThemeSheet(Store& s, widgets::SheetType type) {
  const auto& l = L::of();
  return widgets::AdaptiveSheetScaffold(*ThemeView(s), l.theme(), {}, type, l.close(), l.back());
}

}  // namespace zelk::app::settings_pages
