// The header of cards and lists: an optional icon and a one-line label (with a tooltip when it
// does not fit), and actions at the end.
#pragma once

#include <gtkmm/box.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk::app::widgets {

struct Info {
  std::string label;
  std::optional<std::string> iconName;  // an icon of the theme
  bool operator==(const Info&) const = default;
};

struct Insets {
  double left = 0, top = 0, right = 0, bottom = 0;
  static Insets all(double v) { return {v, v, v, v}; }
  static Insets symmetric(double horizontal, double vertical) { return {horizontal, vertical, horizontal, vertical}; }
  bool operator==(const Insets&) const = default;
};
void ApplyInsets(Gtk::Widget& widget, const Insets& insets);

// 16 on every side, scaled by mAp.
Insets BaseInfoEdgeInsets();

class InfoHeader : public Gtk::Box {
 public:
  // The header takes the actions (managed widgets).
  InfoHeader(Info info, std::vector<Gtk::Widget*> actions = {}, std::optional<Insets> padding = std::nullopt);
};

}  // namespace zelk::app::widgets
