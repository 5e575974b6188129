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
#include "app/widgets/card/common_card.h"
#include "app/widgets/card/info_header.h"
#include "app/widgets/context/context.h"
#include "app/widgets/focus/kept_focus.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/list/options_dialog.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;
constexpr double kSheetContentWidth = 350 - 32;
constexpr double kMinScale = 0.8;
constexpr double kMaxScale = 1.4;

void WriteTheme(Store& s, const std::function<void(ThemeProps&)>& change) { WriteState(s, themeSettingProvider, change); }

// A block: a header with a title and an icon, the child 16 below.
Gtk::Box* ItemCard(const std::string& title, const char* icon, Gtk::Widget& child, std::vector<Gtk::Widget*> actions = {}) {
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
  auto cards = std::make_shared<std::vector<std::pair<ThemeMode, widgets::CommonCard*>>>();
  for (const Mode& m : modes) {
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    content->set_halign(Gtk::Align::CENTER);
    content->append(*RowIcon(m.icon));
    content->append(*Gtk::make_managed<Gtk::Label>(m.label));
    widgets::CommonCardOptions o;
    o.isSelected = s.read(themeSettingProvider).themeMode == m.mode;
    o.accessibleName = m.label;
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

// A swatch of the scheme of one colour (none: the desktop's): a disc of its primary colour over
// the secondary and tertiary halves, ringed while selected.
class SchemeSwatch : public Gtk::DrawingArea {
 public:
  SchemeSwatch(Store& s, std::optional<int64_t> color, bool selected) : selected_(selected) {
    const Brightness brightness = widgets::Scheme().dark ? Brightness::dark : Brightness::light;
    const ColorScheme scheme = s.read(genColorSchemeProvider({brightness, color, /*ignoreConfig=*/true}));
    colors_ = {scheme.primary, scheme.secondaryContainer, scheme.tertiaryContainer};
    set_draw_func(sigc::mem_fun(*this, &SchemeSwatch::Draw));
  }

 private:
  void Draw(const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) {
    auto set = [&](Argb c) { cr->set_source_rgba(((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, 1); };
    const double cx = w / 2.0, cy = h / 2.0, r = std::min(w, h) / 2.0 - 6;
    set(colors_[0]);
    cr->arc(cx, cy, r, M_PI, 2 * M_PI);
    cr->fill();
    set(colors_[1]);
    cr->move_to(cx, cy);
    cr->arc(cx, cy, r, M_PI / 2, M_PI);
    cr->close_path();
    cr->fill();
    set(colors_[2]);
    cr->move_to(cx, cy);
    cr->arc(cx, cy, r, 0, M_PI / 2);
    cr->close_path();
    cr->fill();
    if (selected_) {
      const auto& on = widgets::Scheme().onSurface;
      cr->set_source_rgba(on.r, on.g, on.b, 1);
      cr->set_line_width(3);
      cr->arc(cx, cy, r + 3, 0, 2 * M_PI);
      cr->stroke();
    }
  }
  std::array<Argb, 3> colors_{};
  bool selected_;
};

Gtk::Widget* ColorTile(Store& s, std::optional<int64_t> color, bool selected, double side) {
  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  auto* swatch = Gtk::make_managed<SchemeSwatch>(s, color, selected);
  swatch->set_size_request(static_cast<int>(side), static_cast<int>(side));
  overlay->set_child(*swatch);
  if (!color) {
    // The desktop's own colour: a picker badge in the corner.
    auto* badge = Gtk::make_managed<Gtk::Image>();
    badge->set_from_icon_name("color-select-symbolic");
    badge->set_pixel_size(16);
    badge->set_halign(Gtk::Align::END);
    badge->set_valign(Gtk::Align::END);
    overlay->add_overlay(*badge);
  }
  widgets::CommonCardOptions o;
  o.isSelected = selected;
  o.accessibleName = color ? fmt::format("#{:06X}", static_cast<uint32_t>(*color) & 0xFFFFFF) : L::of().defaultText();
  o.padding = widgets::Insets{0, 0, 0, 0};
  o.onPressed = [&s, color] { WriteTheme(s, [color](ThemeProps& t) { t.primaryColor = color; }); };
  return Gtk::make_managed<widgets::CommonCard>(*overlay, o);
}

ui::Task<void> ChangeSchemeVariant(Gtk::Widget* anchor, Store& s) {
  widgets::ModalHost* host = widgets::ModalHost::Of(*anchor);
  if (!host) co_return;
  const std::vector<SchemeVariant> variants{SchemeVariant::tonalSpot, SchemeVariant::fidelity, SchemeVariant::monochrome,
                                            SchemeVariant::neutral,   SchemeVariant::vibrant,  SchemeVariant::expressive,
                                            SchemeVariant::content,   SchemeVariant::rainbow,  SchemeVariant::fruitSalad};
  widgets::OptionsDialogRequest<SchemeVariant> request{L::of().colorSchemes(), variants, s.read(themeSettingProvider).schemeVariant,
                                                       [](const SchemeVariant& v) { return DynamicSchemeVariantL10n::label(v); }};
  std::optional<SchemeVariant> chosen = co_await widgets::ShowOptionsDialog(*host, std::move(request));
  if (chosen) WriteTheme(s, [v = *chosen](ThemeProps& t) { t.schemeVariant = v; });
}

ui::Task<void> ResetColors(Store& s) {
  auto answer = co_await globalState().showMessage(L::of().resetTip());
  if (!answer || !*answer || !**answer) co_return;
  WriteTheme(s, [](ThemeProps& t) {
    t.primaryColor = ThemeProps::kDefaultPrimaryColor;
    t.primaryColors = ThemeProps::DefaultPrimaryColors();
    t.schemeVariant = SchemeVariant::content;
  });
}

// The palette block, built again whenever the theme record or the effective colour changes.
class PrimaryColorItem : public Gtk::Box {
 public:
  explicit PrimaryColorItem(Store& s) : Gtk::Box(Gtk::Orientation::VERTICAL, 0), store_(s) {
    Rebuild();
    auto again = [this](auto*, const auto&) { Rebuild(); };
    subscriptions_.push_back(s.listen(themeSettingProvider, again));
    subscriptions_.push_back(s.listen(effectivePrimaryColorProvider, again));
  }

 private:
  void Rebuild() {
    const auto kept = widgets::KeptFocus::Take(*this);
    while (Gtk::Widget* child = get_first_child()) remove(*child);
    const auto& l = L::of();
    const ThemeProps& theme = store_.read(themeSettingProvider);
    const std::optional<int64_t> current = CurrentThemeColor(store_);
    const PaletteLayout layout = PaletteLayoutFor(kSheetContentWidth);
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_row_spacing(16);
    grid->set_column_spacing(16);
    std::vector<std::optional<int64_t>> entries{std::nullopt};
    for (int64_t c : theme.primaryColors) entries.emplace_back(c);
    for (size_t i = 0; i < entries.size(); ++i)
      grid->attach(*ColorTile(store_, entries[i], entries[i] == current, layout.side), static_cast<int>(i) % layout.columns,
                   static_cast<int>(i) / layout.columns);
    std::vector<Gtk::Widget*> actions;
    auto* variant = Gtk::make_managed<Gtk::Button>(DynamicSchemeVariantL10n::label(theme.schemeVariant));
    variant->add_css_class("suggested-action");
    variant->signal_clicked().connect([this, variant] { ui::Spawn(ChangeSchemeVariant(variant, store_)); });
    actions.push_back(variant);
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
  std::vector<ui::store::Subscription> subscriptions_;
};

Gtk::Widget* PureBlackItem(Store& s) {
  return Toggle(themeSettingProvider, Msg(&L::pureBlackMode), {}, "weather-clear-night-symbolic",
                [](const ThemeProps& t) { return t.pureBlack; }, [](ThemeProps& t, bool on) { t.pureBlack = on; })
      .build(s);
}

Gtk::Widget* TextScaleFactorItem(Store& s) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  column->append(*Toggle(themeSettingProvider, Msg(&L::textScale), {}, "format-text-bold-symbolic",
                         [](const ThemeProps& t) { return t.textScale.enable; }, [](ThemeProps& t, bool on) { t.textScale.enable = on; })
                      .build(s));
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 32);
  line->set_margin_start(16);
  line->set_margin_end(16);
  auto* slider = Gtk::make_managed<Gtk::Scale>(Gtk::Orientation::HORIZONTAL);
  slider->set_range(kMinScale, kMaxScale);
  slider->set_draw_value(false);
  slider->set_hexpand(true);
  slider->set_value(s.read(themeSettingProvider).textScale.scale);
  widgets::SetAccessibleName(*slider, L::of().textScale());
  auto* label = Gtk::make_managed<Gtk::Label>();
  auto show = [slider, label, line](const TextScale& scale) {
    label->set_text(std::to_string(static_cast<int>(std::lround(scale.scale * 100))) + "%");
    if (std::abs(slider->get_value() - scale.scale) > 1e-9) slider->set_value(scale.scale);
    // Inactive and greyed while the fixed scale is off.
    line->set_sensitive(scale.enable);
    line->set_opacity(scale.enable ? 1.0 : 0.38);
  };
  show(s.read(themeSettingProvider).textScale);
  slider->signal_value_changed().connect([slider, &s] {
    const double v = std::clamp(slider->get_value(), kMinScale, kMaxScale);
    if (std::abs(s.read(themeSettingProvider).textScale.scale - v) > 1e-9) WriteTheme(s, [v](ThemeProps& t) { t.textScale.scale = v; });
  });
  FollowSelection<TextScale>(*line, s, Select(themeSettingProvider, [](const ThemeProps& t) { return t.textScale; }), show);
  line->append(*slider);
  line->append(*label);
  column->append(*line);
  return column;
}

}  // namespace

PaletteLayout PaletteLayoutFor(double width) {
  PaletteLayout layout;
  layout.columns = std::max(3, static_cast<int>(std::ceil(width / 96)));
  layout.side = (width - 16.0 * (layout.columns - 1)) / layout.columns;
  return layout;
}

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
  column->append(*padded);
  column->append(*PureBlackItem(s));
  column->append(*TextScaleFactorItem(s));
  column->set_margin_bottom(32);
  return ScrolledList(*column);
}

Gtk::Widget* ThemeSheet(Store& s, widgets::SheetType type) {
  const auto& l = L::of();
  return widgets::AdaptiveSheetScaffold(*ThemeView(s), l.theme(), {}, type, l.close(), l.back());
}

}  // namespace zelk::app::settings_pages
