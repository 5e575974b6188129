// The frame of the registration and password reset pages, in the two layouts of the sign-in
// page: a wide window shows the page's picture and name on the darkened left part and the form
// on the right; a narrow one shows the band, the page's icon in a ring and the form in a card.
// The back button sits 16 px from the top left corner over both. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <string>

#include "app/pages/auth_form_kit.h"
#include "app/pages/auth_page_backdrop.h"
#include "app/store/store.h"

namespace zelk::app::pages {

// The style rules of every account-entry page, from the current colour scheme.
void InstallAuthPageCss();

// The form's column in either layout: the texts centred in the card (gaps of 14), or to the left
// with room at the sides (gaps of 16).
void AlignAuthColumn(Gtk::Box& column, Gtk::Label& title, Gtk::Label& subtitle, bool mobile);

class AuthPageFrame {
 public:
  AuthPageFrame(ui::store::Container& container, std::string icon, std::function<void()> back);
  Gtk::Widget& widget() { return root_; }
  // The page's fields go here, under the title, the subtitle and the error banner.
  Gtk::Box& form() { return form_; }
  AuthErrorBanner& banner() { return banner_; }
  const AuthErrorBanner& banner() const { return banner_; }
  Gtk::Button& backButton() { return back_; }
  // The title (also the left part's name) and the subtitle, again after a language change.
  void setTexts(const std::string& title, const std::string& subtitle);
  // While on, a ring and the loading text fill the page instead of the form.
  void setLoading(bool loading);
  bool loading() const { return loading_; }
  bool mobileLayout() const { return mobile_; }
  Gtk::Widget& card() { return card_; }

 private:
  void Arrange();

  Gtk::Overlay root_;
  // Wide: the left part and the scrolled right part.
  Gtk::Grid row_;
  Gtk::Box left_{Gtk::Orientation::VERTICAL};
  Gtk::Label left_title_;
  Gtk::ScrolledWindow right_;
  // Narrow: the band, and over it the ring, the card and its column.
  Gtk::Overlay narrow_;
  AuthPageBackdrop backdrop_;
  Gtk::ScrolledWindow narrow_scroll_;
  Gtk::Box narrow_column_{Gtk::Orientation::VERTICAL};
  Gtk::Box card_{Gtk::Orientation::VERTICAL};
  // Both: the column with the texts, the banner and the form, moved between the two.
  Gtk::Box column_{Gtk::Orientation::VERTICAL};
  Gtk::Label title_, subtitle_;
  AuthErrorBanner banner_;
  Gtk::Box form_{Gtk::Orientation::VERTICAL};
  Gtk::Box loading_view_{Gtk::Orientation::VERTICAL};
  Gtk::Button back_;
  bool mobile_ = false;
  bool loading_ = false;
  ui::store::Subscription layout_sub_;
};

}  // namespace zelk::app::pages
