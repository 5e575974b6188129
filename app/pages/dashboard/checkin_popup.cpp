#include "app/pages/dashboard/checkin_popup.h"

#include <set>

#include "app/common/utils/text.h"
#include "app/panel/checkin_client.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app::dashboard {
namespace {

// The accounts whose check-in this run has dealt with.
std::set<std::string>& Handled() {
  static std::set<std::string> handled;
  return handled;
}

// The remote configuration's "checkIn" switch as a flag: a number, a boolean or a decimal text.
int64_t CheckInSwitch(const RemoteConfig& config) {
  const auto it = config.document.find("checkIn");
  if (it == config.document.end() || it->is_null()) return 0;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    try {
      size_t used = 0;
      const std::string text = it->get<std::string>();
      const long long v = std::stoll(text, &used);
      return used == text.size() ? v : 0;
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

std::string checkinDateKey(const std::string& email) {
  const std::string trimmed = ui::Trim(email);
  return trimmed.empty() ? "checkin_last_shown_date" : "checkin_last_shown_date_" + trimmed;
}

CheckinPopup::CheckinPopup(Gtk::Widget& page, PanelAccount& account, std::function<Preferences&()> prefs, Timing timing)
    : page_(page), account_(account), prefs_(std::move(prefs)), timing_(timing) {}

ui::Task<void> CheckinPopup::run() {
  if (!account_.signedIn()) co_return;
  const auto& user = account_.data().userInfo();
  const std::string email = user ? user->email : "";
  if (Handled().contains(email)) co_return;
  if (!account_.config().current()) co_await account_.config().ensureOssConfigLoaded();
  const auto& config = account_.config().current();
  if (!config) co_return;
  if (CheckInSwitch(*config) != 1) {
    Handled().insert(email);
    co_return;
  }
  co_await LoadAndShow(email);
}

ui::Task<void> CheckinPopup::LoadAndShow(std::string email) {
  if (!account_.data().subscribeInfo()) {
    // Not loaded yet: its next value, for a while.
    ui::Completer<ui::Unit> arrived;
    struct Listening {  // also ends with a page that goes while it waits
      PanelData& data;
      uint64_t id;
      ~Listening() { data.unlisten(id); }
    } listening{account_.data(), account_.data().listen([this, arrived] {
                  if (account_.data().subscribeInfo()) arrived.Complete(ui::Unit{});
                })};
    (void)co_await ui::WithTimeout(arrived.future(), timing_.recordWait);
  }
  const auto& info = account_.data().subscribeInfo();
  // Only a plan with a future end invites a check-in.
  const int64_t end = info && info->expiredAt ? *info->expiredAt : 0;
  const int64_t endMillis = std::llabs(end) > 99'999'999'999 ? end : end * 1000;
  const std::string key = checkinDateKey(email);
  if (end == 0 || account_.nowMillis() >= endMillis || prefs_().getString(key) == localDateToday()) {
    Handled().insert(email);
    co_return;
  }
  Handled().insert(email);
  co_await ui::Delay(timing_.showDelay);
  if (!page_.get_root()) co_return;  // the page left the window meanwhile
  ApiService& api = account_.api();
  (void)co_await showCheckinDialog(
      page_, [&api] { return panelCheckIn(api); }, prefs_(), key);
}

}  // namespace zelk::app::dashboard
