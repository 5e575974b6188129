// The mark of a payment method in the method lists of the payment and top-up pages: the panel's
// picture of it (an absolute or data URL, or a path on the panel's host) from the image cache,
// or a card glyph on a tinted square while there is no picture or it cannot be had.
#pragma once

#include <gtkmm/widget.h>

#include <optional>
#include <string>

#include "app/panel/order_records.h"

namespace zelk::ui {
class ImageFileCache;
}

namespace zelk::app::shop {

// The picture's address for the method's icon, none without a usable one.
std::optional<std::string> paymentMethodIconUrl(const PaymentMethod& method,
                                                const std::optional<std::string>& apiBaseUrl);

// A square of `size` (managed). Without a cache the glyph is shown.
Gtk::Widget* PaymentMethodIcon(const PaymentMethod& method, int size, ui::ImageFileCache* images,
                               const std::optional<std::string>& apiBaseUrl);

}  // namespace zelk::app::shop
