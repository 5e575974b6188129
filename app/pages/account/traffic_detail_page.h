// The signed-in user's daily traffic records: one card per record with its date, the panel's
// multiplier and the bytes up, down and in all. Loaded when it opens and on refresh. Main loop
// only.
#pragma once

#include <gtkmm/box.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/panel/panel_account.h"
#include "app/panel/traffic_log_client.h"

namespace zelk::app::account {

// "1023 B", "1.00 KB", "1024.00 MB", "1.00 GB": powers of 1,024, nothing above GB.
std::string formatTrafficBytes(int64_t bytes);
// The record's local date, yyyy-mm-dd (seconds or milliseconds).
std::string formatTrafficDate(int64_t when);

class TrafficDetailPage : public Gtk::Box {
 public:
  explicit TrafficDetailPage(PanelAccount& account);
  ~TrafficDetailPage() override;
  ui::Task<void> refresh();
  bool loading() const { return loading_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::vector<TrafficLog>& logs() const { return logs_; }

 private:
  void Repaint();

  PanelAccount& account_;
  std::vector<TrafficLog> logs_;
  bool loading_ = true;
  std::optional<std::string> error_;
  Gtk::Box body_{Gtk::Orientation::VERTICAL};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

// The page in a sheet 450 wide at most with its refresh action (a page in the mobile view).
void openTrafficDetail(Gtk::Widget& context, PanelAccount& account);

}  // namespace zelk::app::account
