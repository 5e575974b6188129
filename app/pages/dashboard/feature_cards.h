// The cards of the dashboard's Feature sheet that run on this desktop: the public address with
// its country's flag, the TUN and system proxy switches, the local address. Each owns no data:
// it follows one value of the store, and the switches write the stored setting they show.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>

#include <functional>
#include <string>
#include <vector>

#include "app/store/store.h"

namespace zelk::app::dashboard {

// A country code as its flag: two letters become their regional indicator symbols; any other
// code comes back unchanged.
std::string CountryFlag(const std::string& code);

// One of the Feature sheet's switch cards: a header with the title and icon over "Options" and
// a switch that shows and writes one stored flag.
class QuickSwitchCard : public Gtk::Box {
 public:
  struct Options {
    std::string title, icon;
    std::function<bool(ui::store::Container&)> value;
    std::function<void(ui::store::Container&, bool)> onChanged;
    // The settings rows of the card's sheet, which a tap beside the switch opens.
    std::function<std::vector<Gtk::Widget*>(ui::store::Container&)> optionItems;
  };
  QuickSwitchCard(ui::store::Container& container, Options options);
  Gtk::Switch& toggle() { return switch_; }
  // The sheet of the card's settings rows.
  void openOptions();

 private:
  void Follow();

  ui::store::Container& container_;
  Options options_;
  Gtk::Label options_label_;
  Gtk::Switch switch_;
  bool following_ = false;
  std::vector<ui::store::Subscription> subscriptions_;
};

QuickSwitchCard::Options TunSwitch();
QuickSwitchCard::Options SystemProxySwitch();
QuickSwitchCard::Options VpnSwitch();

// The chain proxy card: a tap opens the chain proxy manager.
class LandingProxyCard : public Gtk::Box {
 public:
  explicit LandingProxyCard(ui::store::Container& container);
  void open();

 private:
  ui::store::Container& container_;
};

// The public address and its country, or the loader while a check runs, or "Timeout".
class NetworkDetectionCard : public Gtk::Box {
 public:
  explicit NetworkDetectionCard(ui::store::Container& container);
  Gtk::Label& value() { return value_; }
  Gtk::Label& flag() { return flag_; }

 private:
  void Follow();

  ui::store::Container& container_;
  Gtk::Label flag_, value_;
  Gtk::Box value_row_{Gtk::Orientation::HORIZONTAL};
  ui::store::Subscription detection_;
};

// The machine's local address, the loader while it is looked up, or "No network".
class IntranetIpCard : public Gtk::Box {
 public:
  explicit IntranetIpCard(ui::store::Container& container);
  std::string shown() const { return value_.get_text(); }

 private:
  void Follow();

  ui::store::Container& container_;
  Gtk::Label value_;
  ui::store::Subscription address_;
};

// The Feature sheet's body: the cards of this desktop, two a row, in a scrolled column.
Gtk::Widget* FeatureSheetBody(ui::store::Container& container);

}  // namespace zelk::app::dashboard
