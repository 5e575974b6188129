// The gallery page: every widget of the kit in its states, in one scrolling page inside the
// scaffold and the modal host, with the texts a page would take from the message catalogue.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/card/common_card.h"
#include "app/widgets/chip/chips.h"
#include "app/widgets/container/open_container.h"
#include "app/widgets/effects/effects.h"
#include "app/widgets/empty/null_status.h"
#include "app/widgets/focus/page_focus_scope.h"
#include "app/widgets/grid/grid.h"
#include "app/widgets/input/input_dialog.h"
#include "app/widgets/inputpage/input_pages.h"
#include "app/widgets/list/options_dialog.h"
#include "app/widgets/list/sections.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/modal/sheet_panel.h"
#include "app/widgets/navigation/navigator.h"
#include "app/widgets/progress/circle_loading.h"
#include "app/widgets/scaffold/common_scaffold.h"
#include "app/widgets/scrolling/drag_scroll.h"
#include "app/widgets/text/emoji_text.h"
#include "app/widgets/text/tooltip_text.h"

namespace zelk::app::widgets {

enum class GalleryMode { rule, global, direct };

class Gallery {
 public:
  // Publishes the light or dark theme of the default seed and builds the page into `window`.
  Gallery(Gtk::Window& window, bool dark);

  void setDark(bool dark);
  bool dark() const { return dark_; }

  // Opens a sheet as the view mode asks: a bottom sheet in the mobile view, a side sheet else.
  void openSheet();
  // Opens a secondary page as the view mode asks: pushed in the mobile view, a side sheet else.
  void openPage();
  // Pushes the page that edits the bypass list; its answer becomes the list.
  void openListPage();
  // Pushes the page that edits the hosts map, read-only or not; its answer becomes the map.
  void openMapPage();
  void openMessageDialog();

  ModalHost& host() { return *host_; }
  Navigator& navigator() { return *navigator_; }
  CommonScaffold& scaffold() { return *scaffold_; }
  Gtk::ScrolledWindow& scroller() { return *scroller_; }
  PageFocusScope& pageScope() { return *page_scope_; }
  DragScroll& dragScroll() { return *drag_scroll_; }
  CommonCard& filledCard() { return *filled_; }
  CommonCard& plainCard() { return *plain_; }
  CommonCard& selectedCard() { return *selected_; }
  CommonCard& errorCard() { return *error_; }
  CommonCard& disabledCard() { return *disabled_; }
  ListItem& optionsRow() { return *options_row_; }
  ListItem& toggleRow() { return *toggle_row_; }
  InputRow& inputRow() { return *input_row_; }
  const std::string& testUrl() const { return test_url_; }
  Gtk::Button& expandButton() { return *expand_button_; }
  CommonExpandIcon& expandIcon() { return *expand_icon_; }
  SwitcherBox& status() { return *status_; }
  NullStatus& emptyState() { return *empty_; }
  CommonCircleLoading& loading() { return *loading_; }
  Grid& grid() { return *grid_; }
  Gtk::Button& sheetButton() { return *sheet_button_; }
  Gtk::Button& dialogButton() { return *dialog_button_; }
  Gtk::Button& pageButton() { return *page_button_; }
  Gtk::Button& listButton() { return *list_button_; }
  Gtk::Button& mapButton() { return *map_button_; }
  ListInputPage* listPage() { return list_page_; }
  MapInputPage* mapPage() { return map_page_; }
  const std::vector<std::string>& bypass() const { return bypass_; }
  const std::vector<Entry>& hosts() const { return hosts_; }
  TooltipText& longText() { return *long_text_; }
  EmojiText& emojiText() { return *emoji_text_; }
  DecorationListItem& checkRow() { return *check_row_; }
  bool checked() const { return checked_; }
  DisabledMask& mask() { return *mask_; }
  ListItem& maskRow() { return *mask_row_; }
  Gtk::Button& maskedButton() { return *masked_button_; }
  Gtk::Widget& selectIcon() { return *select_icon_; }
  // The check box of the selectable row.
  Gtk::CheckButton* checkBox() const;
  // How often each control without an effect of its own was pressed, by its accessible name.
  const std::map<std::string, int>& presses() const { return presses_; }
  // The queries the search layer reported, in turn.
  const std::vector<std::string>& searches() const { return searches_; }
  // The answers sheets and pages closed with, dismissals as none.
  const std::vector<std::optional<std::string>>& sheetAnswers() const { return sheet_answers_; }
  OpenContainer& container() { return *container_; }
  // The answers the container's page closed with, back actions as none.
  const std::vector<std::optional<std::string>>& containerAnswers() const { return container_answers_; }
  // Every control a user can reach, in the order Tab reaches them.
  std::vector<Gtk::Widget*> controls() const { return controls_; }

  std::optional<GalleryMode> mode() const { return mode_; }
  // The answers the options row received, dismissals included.
  const std::vector<std::optional<GalleryMode>>& modeAnswers() const { return answers_; }
  bool toggled() const { return toggle_; }

 private:
  Gtk::Widget* Build();
  void ToggleChecked();
  void Record(ui::Future<std::optional<std::any>> answer);
  OptionsRow<GalleryMode>* options_row_typed_ = nullptr;

  Gtk::Window& window_;
  bool dark_;
  ModalHost* host_ = nullptr;
  Navigator* navigator_ = nullptr;
  Gtk::Button* page_button_ = nullptr;
  Gtk::Button* list_button_ = nullptr;
  Gtk::Button* map_button_ = nullptr;
  ListInputPage* list_page_ = nullptr;
  MapInputPage* map_page_ = nullptr;
  std::vector<std::string> bypass_{"localhost", "home.lan", "192.168.0.0/16"};
  std::vector<Entry> hosts_{{"router.lan", "192.168.0.1"}, {"nas.lan", "192.168.0.8"}};
  ui::Registration list_pending_;
  TooltipText* long_text_ = nullptr;
  EmojiText* emoji_text_ = nullptr;
  DecorationListItem* check_row_ = nullptr;
  bool checked_ = false;
  bool syncing_check_ = false;
  ui::Registration map_pending_;
  DisabledMask* mask_ = nullptr;
  ListItem* mask_row_ = nullptr;
  Gtk::Button* masked_button_ = nullptr;
  Gtk::Widget* select_icon_ = nullptr;
  std::map<std::string, int> presses_;
  std::vector<std::string> searches_;
  std::vector<std::optional<std::string>> sheet_answers_;
  ui::Registration sheet_pending_;
  CommonScaffold* scaffold_ = nullptr;
  Gtk::ScrolledWindow* scroller_ = nullptr;
  PageFocusScope* page_scope_ = nullptr;
  std::unique_ptr<DragScroll> drag_scroll_;
  CommonCard *filled_ = nullptr, *plain_ = nullptr, *selected_ = nullptr, *error_ = nullptr, *disabled_ = nullptr;
  ListItem* options_row_ = nullptr;
  ListItem* toggle_row_ = nullptr;
  InputRow* input_row_ = nullptr;
  std::string test_url_ = "https://www.gstatic.com/generate_204";
  Gtk::Button* expand_button_ = nullptr;
  CommonExpandIcon* expand_icon_ = nullptr;
  SwitcherBox* status_ = nullptr;
  NullStatus* empty_ = nullptr;
  CommonCircleLoading* loading_ = nullptr;
  Grid* grid_ = nullptr;
  Gtk::Button* sheet_button_ = nullptr;
  Gtk::Button* dialog_button_ = nullptr;
  OpenContainer* container_ = nullptr;
  std::vector<std::optional<std::string>> container_answers_;
  std::vector<Gtk::Widget*> controls_;
  std::optional<GalleryMode> mode_ = GalleryMode::rule;
  std::vector<std::optional<GalleryMode>> answers_;
  bool toggle_ = true;
  ui::Registration pending_;
};

std::string GalleryModeText(GalleryMode mode);

}  // namespace zelk::app::widgets
