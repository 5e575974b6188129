// The home shell's dashboard page in its first form: the signed-in account and its
// subscription as the panel last reported them (e-mail, plan, traffic used of the quota,
// expiry) and the subscription loader's failure, when there is one. Follows the account data.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>

#include "app/panel/panel_data.h"

namespace zelk::app::pages {

class AccountSummary : public Gtk::Box {
 public:
  explicit AccountSummary(PanelData& data);
  ~AccountSummary() override;
  void showFailure(std::optional<std::string> message);
  std::string planText() const { return plan_.get_text(); }
  std::string failureText() const { return failure_.get_visible() ? failure_.get_text() : ""; }

 private:
  void Refresh();

  PanelData& data_;
  uint64_t listener_ = 0;
  Gtk::Box card_{Gtk::Orientation::VERTICAL};
  Gtk::Label title_, email_, plan_, traffic_, expiry_, status_, failure_;
};

}  // namespace zelk::app::pages
