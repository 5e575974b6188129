// ProxyCard: one proxy in the grid of a group. A plain card (corners 12) with the proxy's name
// (two lines at most) over its delay chip, marked selected while it is the group's effective
// selection; a check mark on the selected card of a selector group, and on a URL-test or
// fallback group a badge on the user's fixed pick instead. A tap changes the group's proxy;
// the chip starts a delay test of its proxy. The card is rebound to other proxies as a grid
// scrolls: each binding follows only its own selected flag, fixed pick, delay and test mark.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/spinner.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/enum/enum.h"
#include "app/models/common.h"
#include "app/pages/proxies/proxy_common.h"
#include "app/store/store.h"
#include "app/widgets/card/common_card.h"

namespace zelk::app::pages {

struct ProxyCardData {
  std::string groupName;
  Proxy proxy;
  GroupType groupType = GroupType::Selector;
  std::string testUrl;  // the group's, may be empty
  ProxyCardType cardType = ProxyCardType::expand;
  bool operator==(const ProxyCardData&) const = default;
};

class ProxyCard : public Gtk::Box {
 public:
  // `onChosen` runs after a tap has changed the group's proxy.
  ProxyCard(ui::store::Container& container, std::function<void()> onChosen);
  ~ProxyCard() override;

  void bind(ProxyCardData data);
  void unbind();

  const std::optional<ProxyCardData>& data() const { return data_; }
  bool selected() const { return selected_; }
  bool fixedMarkShown() const { return badge_.get_visible(); }
  bool checkShown() const { return check_.get_visible(); }
  const DelayChipLook& chip() const { return chip_look_; }
  widgets::CommonCard& card() { return *card_; }
  Gtk::Button& chipButton() { return chip_; }
  std::string nameText() const { return name_text_; }

 private:
  // Lays a mark over the top right corner, 8 in, letting presses through.
  void InCorner(Gtk::Widget& mark);
  void ShowMarks();
  void ShowChip();

  ui::store::Container& container_;
  std::function<void()> on_chosen_;
  std::optional<ProxyCardData> data_;
  Gtk::Overlay overlay_;
  Gtk::Box column_{Gtk::Orientation::VERTICAL};
  Gtk::Label name_;
  Gtk::Button chip_;
  Gtk::Spinner spinner_;
  Gtk::Image bolt_;
  Gtk::Label delay_;
  Gtk::Image check_;
  Gtk::Box badge_;
  Gtk::Image badge_icon_;
  widgets::CommonCard* card_ = nullptr;
  std::string name_text_;
  bool selected_ = false;
  std::optional<std::string> fixed_;
  DelayChipLook chip_look_;
  std::vector<ui::store::Subscription> subscriptions_;
};

// The card colours (delay pills, marks) as a style sheet for the display; installed once per
// theme by the first card.
void InstallProxyCardCss();

}  // namespace zelk::app::pages
