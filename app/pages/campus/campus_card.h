// The campus network card of the Feature sheet: a switch showing whether campus network mode
// is on (switching it on asks first), the carrier line as a chip when one is picked, and a long
// press that picks the line. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>

#include <vector>

#include "app/common/async/task.h"
#include "app/store/store.h"

namespace zelk::app::campus {

class CampusNetworkCard : public Gtk::Box {
 public:
  explicit CampusNetworkCard(ui::store::Container& container);
  Gtk::Switch& toggle() { return switch_; }
  Gtk::Label& lineChip() { return chip_; }
  // The long press: the carrier picker.
  void pickOperator();

 private:
  void Follow();
  ui::Task<void> SwitchedOn();
  ui::Task<void> SwitchedOff();
  ui::Task<void> RunOperatorPicker();

  ui::store::Container& container_;
  Gtk::Label chip_;
  Gtk::Switch switch_;
  bool following_ = false;
  std::vector<ui::store::Subscription> subscriptions_;
  ui::TaskScope scope_;  // last
};

}  // namespace zelk::app::campus
