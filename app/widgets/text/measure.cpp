/*
 * Measures text by laying it out with Pango, without drawing it. A size or overflow question looks
 * in its own map first; on a miss it makes room, builds a layout where one is needed and stores
 * the answer. The named line heights go through the size question once and then stay in a map of
 * their own. All layouts share one context, whose base direction is set anew for each.
 */
#include "app/widgets/text/measure.h"

#include <memory>

namespace zelk::app::widgets {
namespace {

struct LayoutUnref {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};

// Called just before an insertion, so a map never grows past the limit: with 512 entries stored,
// the next new key clears them and is left alone in the map.
template <class K, class V>
void MakeRoom(std::map<K, V>& cache) {
  if (cache.size() >= Measure::kCacheLimit) cache.clear();
}

}  // namespace

PangoFontDescription* FontOf(const TextStyle& style, double scale) {
  PangoFontDescription* font = pango_font_description_new();
  if (style.family) pango_font_description_set_family(font, style.family->c_str());
  // An absolute size is in device units, not points: size 14 at scale 1.5 gives 21 * 1024 = 21504.
  // The caller owns the description and must free it.
  pango_font_description_set_absolute_size(font, style.size * scale * PANGO_SCALE);
  pango_font_description_set_weight(font, static_cast<PangoWeight>(style.weight));
  return font;
}

Measure Measure::of(PangoContext* context, double textScaleFactor, TextTheme theme) {
  return Measure(context, textScaleFactor, std::move(theme));
}

Measure::Measure(PangoContext* context, double scale, TextTheme theme)
    : context_(PANGO_CONTEXT(g_object_ref(context))), scale_(scale), theme_(std::move(theme)) {}

// The context reference moves over and leaves null behind, so only the new object's destructor
// drops it.
Measure::Measure(Measure&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      scale_(other.scale_),
      theme_(std::move(other.theme_)),
      named_(std::move(other.named_)),
      sizes_(std::move(other.sizes_)),
      overflows_(std::move(other.overflows_)),
      layouts_(other.layouts_) {}

Measure::~Measure() {
  if (context_) g_object_unref(context_);
}

PangoLayout* Measure::Layout(const MeasuredText& text, std::optional<double> maxWidth) {
  ++layouts_;
  PangoLayout* layout = pango_layout_new(context_);
  const TextStyle style = text.style.value_or(theme_.bodyMedium);
  PangoFontDescription* font = FontOf(style, scale_);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  if (style.letterSpacing != 0) {
    PangoAttrList* attrs = pango_attr_list_new();
    // The list takes ownership of the attribute and the layout keeps its own reference to the
    // list, so only ours is dropped below.
    pango_attr_list_insert(attrs,
                           pango_attr_letter_spacing_new(static_cast<int>(style.letterSpacing * scale_ * PANGO_SCALE)));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  pango_layout_set_text(layout, text.text.c_str(), static_cast<int>(text.text.size()));
  pango_layout_set_auto_dir(layout, FALSE);
  // With automatic direction off, the base direction comes from the shared context. It must be set
  // both ways, or a right-to-left text would leave its direction to the next one.
  if (text.direction == TextDirection::rtl)
    pango_context_set_base_dir(context_, PANGO_DIRECTION_RTL);
  else
    pango_context_set_base_dir(context_, PANGO_DIRECTION_LTR);
  pango_layout_context_changed(layout);
  if (maxWidth) {
    pango_layout_set_width(layout, static_cast<int>(*maxWidth * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  return layout;
}

Size Measure::computeTextSize(const MeasuredText& text) {
  if (auto it = sizes_.find(text); it != sizes_.end()) return it->second;
  MakeRoom(sizes_);
  std::unique_ptr<PangoLayout, LayoutUnref> layout(Layout(text, std::nullopt));
  int w = 0, h = 0;
  pango_layout_get_size(layout.get(), &w, &h);
  Size size{static_cast<double>(w) / PANGO_SCALE, static_cast<double>(h) / PANGO_SCALE};
  sizes_.emplace(text, size);
  return size;
}

bool Measure::computeTextIsOverflow(const MeasuredText& text, double maxWidth) {
  auto key = std::make_pair(text, maxWidth);
  if (auto it = overflows_.find(key); it != overflows_.end()) return it->second;
  MakeRoom(overflows_);
  bool overflow = false;
  // Without a line limit the answer is false and no layout is made.
  if (text.maxLines) {
    std::unique_ptr<PangoLayout, LayoutUnref> layout(Layout(text, maxWidth));
    overflow = pango_layout_get_line_count(layout.get()) > *text.maxLines;
    // One line that is still wider than allowed (a word that cannot break) overflows too.
    if (!overflow) {
      int w = 0;
      pango_layout_get_size(layout.get(), &w, nullptr);
      // Half a unit of tolerance absorbs rounding: at a width of 40 the limit is 40960 + 512 =
      // 41472 Pango units.
      overflow = w > maxWidth * PANGO_SCALE + PANGO_SCALE / 2;
    }
  }
  overflows_.emplace(std::move(key), overflow);
  return overflow;
}

// The name alone is the key, so a name must always come with the same style.
double Measure::Named(const char* name, const TextStyle& style) {
  if (auto it = named_.find(name); it != named_.end()) return it->second;
  double h = computeTextSize({"X", style, std::nullopt, std::nullopt}).height;
  named_.emplace(name, h);
  return h;
}

}  // namespace zelk::app::widgets
