// The outlined border of the input fields: a rounded superellipse stroked inside its rectangle,
// with a notch cut into the top edge where a floating label sits.
#pragma once

#include <optional>

#include "app/widgets/theme/shape.h"
#include "app/widgets/theme/text_style.h"

namespace zelk::app::widgets {

struct BorderSide {
  Color color = Color{0, 0, 0, 1};
  double width = 1;
  bool operator==(const BorderSide&) const = default;
};

enum class TextDirection { ltr, rtl };

class AppInputBorder {
 public:
  AppInputBorder() = default;
  AppInputBorder(BorderSide side, BorderRadius radius, double gapPadding)
      : side_(side), radius_(radius), gap_padding_(gapPadding) {}

  const BorderSide& borderSide() const { return side_; }
  const BorderRadius& borderRadius() const { return radius_; }
  double gapPadding() const { return gap_padding_; }
  double dimension() const { return side_.width; }

  AppInputBorder copyWith(BorderSide side) const { return {side, radius_, gap_padding_}; }
  AppInputBorder scale(double t) const;
  // From `from` (none: from nothing) to this border at t.
  AppInputBorder lerpFrom(const std::optional<AppInputBorder>& from, double t) const;
  AppInputBorder lerpTo(const AppInputBorder& to, double t) const;
  bool operator==(const AppInputBorder&) const = default;

  // The part of the top edge left out for the label, in the coordinates of `rect`; none when
  // there is no gap to cut.
  std::optional<Rect> notch(const Rect& rect, std::optional<double> gapStart, double gapExtent, double gapPercentage,
                            TextDirection direction) const;
  void paint(cairo_t* cr, const Rect& rect, std::optional<double> gapStart = std::nullopt, double gapExtent = 0,
             double gapPercentage = 0, TextDirection direction = TextDirection::ltr) const;

 private:
  BorderSide side_{};
  BorderRadius radius_ = AppRadius::all(radius::kInput);
  double gap_padding_ = 4;
};

}  // namespace zelk::app::widgets
