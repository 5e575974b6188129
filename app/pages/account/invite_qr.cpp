/*
 * Encodes a link as a QR symbol and draws it on a rounded card, on screen or into a PNG. The
 * symbol and the colour scheme are taken once, in the constructor, and both outputs go through the
 * same Paint, so the saved image matches the widget's own drawing. If encoding fails, the card is
 * still painted, with an error field in place of the modules.
 */
#include "app/pages/account/invite_qr.h"

#include <qrencode.h>

#include <cmath>

#include "app/l10n/l10n.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::account {
namespace {

// kQuiet lies inside kCode, so the modules span 200 - 2 * 10 = 180 units.
constexpr double kMargin = 16, kRadius = 12, kCode = 200, kQuiet = 10;

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Cairo delivers the PNG in pieces, so each is appended; closure must be the std::string being
// filled.
cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Version 0 lets the library pick the smallest symbol that fits; empty or too long text gives
// nullopt.
std::optional<QrSymbol> encodeInviteQr(const std::string& text) {
  QRcode* code = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                   0, QR_ECLEVEL_M);
  if (!code) return std::nullopt;
  QrSymbol out{.width = code->width, .dark = std::vector<bool>(static_cast<size_t>(code->width) * code->width)};
  // Only the lowest bit of a module's byte says dark; the others describe its role. Rows follow
  // one another, so module (x, y) is at y * width + x.
  for (size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = code->data[i] & 1;
  QRcode_free(code);
  return out;
}

InviteQrCard::InviteQrCard(const std::string& link) : symbol_(encodeInviteQr(link)), scheme_(widgets::Scheme()) {
  set_content_width(kSide);
  set_content_height(kSide);
  set_halign(Gtk::Align::CENTER);
  set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& cr, int, int) { Paint(cr->cobj()); });
}

void InviteQrCard::Paint(cairo_t* cr) const {
  const colour::Color paper = scheme_.dark ? scheme_.surfaceContainerHighest : colour::Color::FromArgb(0xFFFFFFFF);
  const colour::Color ink = scheme_.dark ? colour::Color::FromArgb(0xFFFFFFFF) : colour::Color::FromArgb(0xFF000000);
  // The half-unit inset centres the 1-unit outline on whole pixels, keeping it crisp and inside
  // the card.
  RoundedRect(cr, 0.5, 0.5, kSide - 1, kSide - 1, kRadius);
  widgets::SetSource(cr, paper);
  cairo_fill_preserve(cr);
  widgets::SetSource(cr, scheme_.outline.withAlpha(0.2));
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  if (!symbol_) {
    RoundedRect(cr, kMargin, kMargin, kCode, kCode, 8);
    widgets::SetSource(cr, scheme_.errorContainer);
    cairo_fill(cr);
    return;  // the failure's icon and text lie over it
  }
  // Each module its own square at its exact size: neighbours touch without overlapping, so
  // their shared edges stay faintly visible rather than merging into one dark field.
  const double module = (kCode - 2 * kQuiet) / symbol_->width;
  widgets::SetSource(cr, ink);
  for (int y = 0; y < symbol_->width; ++y) {
    for (int x = 0; x < symbol_->width; ++x) {
      if (!symbol_->dark[static_cast<size_t>(y) * symbol_->width + x]) continue;
      cairo_rectangle(cr, kMargin + kQuiet + x * module, kMargin + kQuiet + y * module, module, module);
    }
  }
  cairo_fill(cr);
}

// Scaling the context redraws the shapes at triple resolution instead of enlarging pixels. An
// empty result means that writing the PNG failed, not that the symbol is missing.
std::string InviteQrCard::renderPng() const {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSide * 3, kSide * 3);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, 3, 3);
  Paint(cr);
  cairo_destroy(cr);
  std::string png;
  // Drops any bytes appended before the failure.
  if (cairo_surface_write_to_png_stream(surface, AppendPng, &png) != CAIRO_STATUS_SUCCESS) png.clear();
  cairo_surface_destroy(surface);
  return png;
}

}  // namespace zelk::app::account
