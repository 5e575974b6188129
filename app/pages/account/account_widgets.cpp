#include "app/pages/account/account_widgets.h"

#include <sstream>

namespace zelk::app::account {

Gtk::Image* AccountIcon(const char* name, int size, const char* css) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(name);
  image->set_pixel_size(size);
  if (css) image->add_css_class(css);
  return image;
}

Gtk::Label* AccountLabel(const std::string& text, const std::string& classes, bool wrap) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  if (wrap) {
    label->set_wrap(true);
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  } else {
    label->set_ellipsize(Pango::EllipsizeMode::END);
  }
  std::istringstream words(classes);
  for (std::string c; words >> c;) label->add_css_class(c);
  return label;
}

}  // namespace zelk::app::account
