// The colour picker: a hue slider, a chroma slider and eleven tone tiles in the HCT space of
// the Material colour system, with a preview of the main roles of the scheme the picked colour
// makes. Every change of a slider or tile writes one new colour through `onChanged`; the
// colour it opens with only places the sliders. ColorSchemeBox previews one scheme as a square
// card of its primary, secondary and tertiary colours. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/flowbox.h>

#include <functional>
#include <optional>
#include <string>

#include "app/widgets/card/common_card.h"
#include "app/widgets/colour/hct.h"
#include "app/widgets/colour/scheme.h"

namespace zelk::app::widgets {

// Tiles or swatches in rows: how many fit a width, and how wide each is.
struct WrapLayout {
  int columns = 1;
  double side = 0;
  bool operator==(const WrapLayout&) const = default;
};
// The tone tiles: ⌊W / 40⌋ columns (1 to 11) 8 apart.
WrapLayout ToneGridLayout(double width);
// The scheme preview's swatches: ⌊W / 68⌋ columns (1 to 8) 8 apart.
WrapLayout SchemePreviewLayout(double width);
// The tone tile ringed for the current tone (the nearest ten only when it is that tone rounded),
// none when no tile is.
std::optional<int> RingedTone(double tone);
// The chroma slider's upper bound: the track's whole range.
inline constexpr double kMaxChroma = 150;

class GradientSlider;

class Palette : public Gtk::Box {
 public:
  // `schemeOf` makes the scheme a colour generates, for the preview under `previewTitle`.
  Palette(colour::Argb initial, std::string previewTitle, std::function<colour::ColorScheme(colour::Argb)> schemeOf,
          std::function<void(colour::Argb)> onChanged);

  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  double tone() const { return tone_; }
  colour::Argb color() const;
  GradientSlider& hueSlider() const { return *hue_slider_; }
  GradientSlider& chromaSlider() const { return *chroma_slider_; }
  Gtk::FlowBox& toneGrid() const { return *tones_; }

 private:
  void Changed();
  void RebuildTones();
  void RebuildPreview();

  std::function<colour::ColorScheme(colour::Argb)> scheme_of_;
  std::function<void(colour::Argb)> on_changed_;
  double hue_ = 0, chroma_ = 0, tone_ = 0;
  bool ready_ = false;
  GradientSlider* hue_slider_ = nullptr;
  GradientSlider* chroma_slider_ = nullptr;
  Gtk::FlowBox* tones_ = nullptr;
  Gtk::FlowBox* preview_ = nullptr;
};

// A continuous slider over a gradient track (24 high, fully rounded) with a 6 x 48 thumb in
// a colour of its own; dragged, clicked or moved with the arrow keys.
class GradientSlider : public Gtk::Widget {
 public:
  GradientSlider(std::string name, double max, std::function<void(double)> onChanged);

  void setTrack(std::vector<colour::Argb> colors);
  void setThumb(colour::Argb color);
  void setValue(double value);
  double value() const { return value_; }

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minBaseline,
                     int& natBaseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  void Move(double x);

  double max_, value_ = 0;
  std::function<void(double)> on_changed_;
  std::vector<colour::Argb> track_;
  colour::Argb thumb_ = 0xFF000000;
};

// A square card previewing the scheme of `scheme` (none: the desktop's colours, marked with a
// colour-picker badge), selected or not.
Gtk::Widget* ColorSchemeBox(const colour::ColorScheme& scheme, bool ownColor, bool isSelected,
                            std::function<void()> onPressed, std::string accessibleName);

}  // namespace zelk::app::widgets
