/*
 * Builds the managed GTK widgets that the account and support pages are put together from, and
 * asks yes-or-no questions in a modal layer. The builders return raw pointers to managed widgets,
 * which belong to the container they are added to. The question is answered through a future that
 * the buttons complete.
 */
#include "app/pages/account/account_widgets.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/scrolledwindow.h>

#include <sstream>

#include "app/pages/shop/shop_style.h"
#include "app/widgets/modal/modal_host.h"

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
    // Breaks inside a word when it must, so that a long address does not widen the page.
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  } else {
    label->set_ellipsize(Pango::EllipsizeMode::END);
  }
  // Splitting on whitespace means that an empty string adds no class and repeated spaces do no
  // harm.
  std::istringstream words(classes);
  for (std::string c; words >> c;) label->add_css_class(c);
  return label;
}

Gtk::Widget* AccountCentered(Gtk::Widget* widget) {
  widget->set_vexpand(true);
  widget->set_valign(Gtk::Align::CENTER);
  widget->set_halign(Gtk::Align::CENTER);
  return widget;
}

Gtk::Box* AccountScrolledList(Gtk::Box& into, int spacing, int margin) {
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_vexpand(true);
  // With no sideways scrolling, the list's content has to fit the width or wrap.
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, spacing);
  list->set_margin(margin);
  scroller->set_child(*list);
  into.append(*scroller);
  return list;
}

// The context widget must already sit under a ModalHost, since the question is shown in that
// host's layer.
ui::Future<std::optional<bool>> askConfirm(Gtk::Widget& context, const std::string& title, const std::string& text,
                                           const std::string& cancel, const std::string& confirm,
                                           const std::string& confirmClass) {
  widgets::ModalHost* host = widgets::ModalHost::Of(context);
  // Without a host the answer is none, the same as a tap beside the dialog, so callers should act
  // only on a true value.
  if (!host) return ui::MakeReadyFuture<std::optional<bool>>(std::nullopt);
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::dialog;
  return widgets::ShowModal<bool>(*host, o, [&](std::function<void(std::optional<bool>)> close) -> Gtk::Widget* {
    auto* box = shop::MakeDialogBox(12);
    box->add_css_class("zk-confirm-dialog");
    box->append(*shop::MakeLabel(title, "zk-shop-name"));
    box->append(*shop::MakeLabel(text));
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->set_halign(Gtk::Align::END);
    auto* no = shop::MakeButton(cancel, "zk-text");
    auto* yes = shop::MakeButton(confirm, "zk-filled " + confirmClass);
    // The handlers hold their own copy of `close`, because they run long after this builder has
    // returned.
    no->signal_clicked().connect([close] { close(false); });
    yes->signal_clicked().connect([close] { close(true); });
    row->append(*no);
    row->append(*yes);
    box->append(*row);
    return box;
  });
}

}  // namespace zelk::app::account
