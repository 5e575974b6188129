// The referral programme's page: the account card (balance, commission balance, transfer and
// withdraw), the invitation statistics, and two tabs: the invitation codes (copy a code or its
// link, show the link as a QR code and save that as a PNG, create codes up to ten, 3 s apart)
// and the commission records (loaded when the tab is first chosen). Withdrawal and transfer run
// in dialogs, each button 2 s apart and one dialog at a time. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/stack.h>
#include <gtkmm/togglebutton.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/pages/account/invite_link.h"
#include "app/panel/invite_client.h"
#include "app/panel/panel_account.h"
#include "app/paths/picker.h"

namespace zelk::app::account {

struct InviteLinks {
  std::function<void(const std::string&)> showMessage;  // a snack bar of 4 s
  std::function<void(const std::string&)> showBrief;    // a floating one of 1 s; none: showMessage
  std::shared_ptr<Picker> picker;                       // where the QR image is saved
  // The remote configuration's part of the link: loaded, its panel kind, its "InviteLink".
  std::function<InviteLinkInput()> linkInput;
};

class InviteCodePage : public Gtk::Box {
 public:
  InviteCodePage(PanelAccount& account, InviteLinks links);
  ~InviteCodePage() override;

  // The app bar's refresh: codes and balances, and the records once they were loaded.
  ui::Task<void> refresh();
  bool loading() const { return loading_; }
  bool busy() const { return loading_ || commission_loading_; }
  const std::optional<InviteCodeResponse>& data() const { return data_; }
  const std::optional<CommissionRecordsResponse>& records() const { return records_; }
  bool commissionLoading() const { return commission_loading_; }
  std::string inviteLinkOf(const std::string& code) const;

  Gtk::Button* createButton() const { return create_; }
  Gtk::Button* copyButtonOf(const std::string& code) const;
  Gtk::Button* qrButtonOf(const std::string& code) const;
  Gtk::Button* transferButton() const { return transfer_; }
  Gtk::Button* withdrawButton() const { return withdraw_; }
  Gtk::ToggleButton* codesTab() const { return codes_tab_; }
  Gtk::ToggleButton* commissionTab() const { return commission_tab_; }

 private:
  ui::Task<void> FetchData();
  ui::Task<void> FetchCommissionRecords();
  ui::Task<void> CreateCode();
  void CopyCode(const std::string& code);
  ui::Task<void> ShowQr(std::string code);
  ui::Task<void> Guarded(bool transfer);
  ui::Task<void> ShowWithdrawDialog();
  ui::Task<void> ShowTransferDialog();
  void TabChanged(int index);
  void Repaint();
  Gtk::Widget* AccountCard();
  Gtk::Widget* StatisticsCard();
  Gtk::Widget* BuildCodesTab();
  Gtk::Widget* BuildCommissionTab();
  void RepaintMoveButtons();
  void Brief(const std::string& text);
  void Message(const std::string& text);

  PanelAccount& account_;
  InviteLinks links_;
  bool loading_ = true, commission_loading_ = false;
  std::optional<std::string> error_, commission_error_;
  std::optional<InviteCodeResponse> data_;
  std::optional<UserInfo> user_;
  std::optional<CommissionRecordsResponse> records_;
  std::optional<std::chrono::steady_clock::time_point> last_create_, last_withdraw_, last_transfer_;
  bool withdrawing_ = false, transferring_ = false;
  int tab_ = 0;
  Gtk::Box body_{Gtk::Orientation::VERTICAL};
  Gtk::Button* create_ = nullptr;
  Gtk::Button* transfer_ = nullptr;
  Gtk::Button* withdraw_ = nullptr;
  Gtk::ToggleButton* codes_tab_ = nullptr;
  Gtk::ToggleButton* commission_tab_ = nullptr;
  std::map<std::string, Gtk::Button*> copy_buttons_, qr_buttons_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

// The page in a sheet 450 wide at most with its refresh action (a page in the mobile view).
void openInviteCodePage(Gtk::Widget& context, PanelAccount& account, InviteLinks links);

}  // namespace zelk::app::account
