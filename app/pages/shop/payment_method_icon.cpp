/*
 * Builds the square picture shown beside a payment method. The icon's address is resolved first;
 * with an address and a cache an image widget loads it, otherwise a themed card glyph takes its
 * place. Both ways end in Square, so rows line up whichever one is shown.
 */
#include "app/pages/shop/payment_method_icon.h"

#include <gtkmm/box.h>
#include <gtkmm/image.h>

#include "app/common/panel_urls/panel_urls.h"
#include "app/widgets/icons/icons.h"

namespace zelk::app::shop {
namespace {

// Exactly size x size, whatever its content asks for.
Gtk::Widget* Square(Gtk::Widget& w, int size) {
  w.set_size_request(size, size);
  w.set_hexpand(false);
  w.set_vexpand(false);
  w.set_halign(Gtk::Align::CENTER);
  w.set_valign(Gtk::Align::CENTER);
  return &w;
}

Gtk::Widget* Fallback(int size) {
  auto* box = Gtk::make_managed<Gtk::Box>();
  box->add_css_class("zk-method-fallback");
  auto* glyph = Gtk::make_managed<Gtk::Image>();
  glyph->set_from_icon_name("auth-smartcard-symbolic");
  // The cast cuts the fraction off: a size of 32 gives 17.6, so a glyph of 17 pixels.
  glyph->set_pixel_size(static_cast<int>(size * 0.55));
  glyph->set_halign(Gtk::Align::CENTER);
  glyph->set_valign(Gtk::Align::CENTER);
  glyph->set_hexpand(true);
  glyph->set_vexpand(true);
  box->append(*glyph);
  return Square(*box, size);
}

}  // namespace

std::optional<std::string> paymentMethodIconUrl(const PaymentMethod& method,
                                                const std::optional<std::string>& apiBaseUrl) {
  if (!method.icon) return std::nullopt;
  return ui::resolvePanelStaticAssetUrl(*method.icon, apiBaseUrl);
}

Gtk::Widget* PaymentMethodIcon(const PaymentMethod& method, int size, ui::ImageFileCache* images,
                               const std::optional<std::string>& apiBaseUrl) {
  const std::optional<std::string> url = paymentMethodIconUrl(method, apiBaseUrl);
  if (!url || !images) return Fallback(size);
  // The glyph builder holds `size` by value, so the widget can still run it after this function
  // has returned.
  auto* picture = Gtk::make_managed<widgets::ImageCacheWidget>(
      *images, [size] { return Fallback(size); }, nullptr);
  picture->add_css_class("zk-method-picture");
  // Clips the picture to the widget's own box, including corners rounded by the style.
  picture->set_overflow(Gtk::Overflow::HIDDEN);
  picture->setUrl(*url);
  return Square(*picture, size);
}

}  // namespace zelk::app::shop
