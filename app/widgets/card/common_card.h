// CommonCard: the one card of the UI. A button whose surface is a rounded superellipse (radius
// 16 unless given), filled or outlined, coloured by its selected and error states; with an
// optional header above the content and an overlay laid over everything while selected.
// Without a press handler it is disabled. Enter and Space press it like a click.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/overlay.h>

#include <functional>
#include <optional>

#include "app/widgets/card/card_style.h"
#include "app/widgets/card/info_header.h"
#include "app/widgets/theme/shape.h"

namespace zelk::app::widgets {

struct CommonCardOptions {
  CommonCardType type = CommonCardType::filled;
  std::function<void()> onPressed;  // none: disabled
  std::optional<Info> info;
  bool isSelected = false;
  bool isError = false;
  std::optional<Insets> padding;
  std::optional<double> radius;       // none: 16
  std::optional<BorderRadius> shape;  // replaces the radius
  bool skipTraversal = false;         // keyboard focus passes to the controls inside
  std::string accessibleName;         // defaults to the header's label
};

class CommonCard : public Gtk::Button {
 public:
  // The card takes the content and the overlay (managed widgets).
  CommonCard(Gtk::Widget& child, CommonCardOptions options, Gtk::Widget* selectWidget = nullptr);

  void setSelected(bool selected);
  void setError(bool error);
  void setOnPressed(std::function<void()> onPressed);

  const CommonCardOptions& options() const { return options_; }
  CardLook look() const;
  virtual BorderRadius corners() const;

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  void ApplyState();

  CommonCardOptions options_;
  Gtk::Overlay* stack_ = nullptr;
  Gtk::Widget* select_widget_ = nullptr;
};

}  // namespace zelk::app::widgets
