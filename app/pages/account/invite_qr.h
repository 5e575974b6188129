// The invitation QR card: the link as a QR symbol (byte mode, level M, the smallest version
// that holds it) on a 232 × 232 card with a 16 margin, rounded corners and a thin border, drawn
// on screen and into a PNG at three times its size. A link too long for any symbol shows the
// failure instead.
#pragma once

#include <gtkmm/drawingarea.h>

#include <optional>
#include <string>
#include <vector>

#include "app/widgets/colour/scheme.h"

namespace zelk::app::account {

struct QrSymbol {
  int width = 0;           // modules per side
  std::vector<bool> dark;  // row by row
};
std::optional<QrSymbol> encodeInviteQr(const std::string& text);

class InviteQrCard : public Gtk::DrawingArea {
 public:
  static constexpr int kSide = 232;
  explicit InviteQrCard(const std::string& link);
  bool encoded() const { return symbol_.has_value(); }
  // The card at three times its size as PNG bytes; empty when it cannot be drawn.
  std::string renderPng() const;

 private:
  void Paint(cairo_t* cr) const;
  std::optional<QrSymbol> symbol_;
  colour::ColorScheme scheme_;
};

}  // namespace zelk::app::account
