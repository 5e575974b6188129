// The pills of the dashboard's top row: the core link's state (a tap asks whether to restart
// the core) and, while the proxy runs, its running time and the current rates down and up.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/models/common.h"
#include "app/store/store.h"

namespace zelk::app::dashboard {

// The pill frame's style rules, once per built page.
void InstallPillCss();

class CoreStatusPill : public Gtk::Button {
 public:
  explicit CoreStatusPill(ui::store::Container& container);
  Gtk::Label& word() { return word_; }

 private:
  void Refresh();
  void AskRestart();

  ui::store::Container& container_;
  Gtk::Box row_{Gtk::Orientation::HORIZONTAL};
  Gtk::Spinner spinner_;
  Gtk::Image mark_;
  Gtk::Label word_, version_;
  ui::store::Subscription status_;
  ui::TaskScope tasks_;
};

// The rates of the last two samples, never below 0 (the counters may reset).
Traffic RateOf(const std::vector<Traffic>& samples);

class ConnectionPill : public Gtk::Box {
 public:
  explicit ConnectionPill(ui::store::Container& container);
  // What the pill reads now; none while it is hidden.
  struct Shown {
    std::string time, down, up;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shown() const;

 private:
  void Refresh();

  ui::store::Container& container_;
  Gtk::Box pill_{Gtk::Orientation::HORIZONTAL};
  Gtk::Image bolt_, down_icon_, up_icon_;
  Gtk::Label time_, down_, up_;
  std::vector<ui::store::Subscription> subscriptions_;
};

}  // namespace zelk::app::dashboard
