// ProxyGroupView: the grid of one proxy group, `columns` cards per row with 10 between cells,
// each cell a ProxyCard of the sheet's card height. Only the rows in view have cards; they are
// rebound as the grid scrolls. In global mode the group "GLOBAL" leaves out DIRECT and REJECT.
// Its scroll offset is kept per profile and group across rebuilds of the view.
#pragma once

#include <giomm/liststore.h>
#include <gtkmm/gridview.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stringlist.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/models/common.h"
#include "app/pages/proxies/proxy_card.h"
#include "app/store/store.h"

namespace zelk::app::pages {

// The members a group's grid shows: in global mode the group "GLOBAL" without DIRECT and
// REJECT, else all of them.
std::vector<Proxy> proxiesShownOf(const Group& group, Mode mode);

class ProxyGroupView : public Gtk::ScrolledWindow {
 public:
  ProxyGroupView(ui::store::Container& container, std::function<void()> onChosen);
  ~ProxyGroupView() override;

  void setGroup(const Group& group, int64_t columns, ProxyCardType cardType);
  // Scrolls to the selected proxy's row now and once more after the next frame; a grid that
  // fits without scrolling stays.
  void scrollToSelected();

  const std::string& groupName() const { return group_.name; }
  const std::vector<Proxy>& proxies() const { return proxies_; }
  int64_t columns() const { return columns_; }
  Gtk::GridView& grid() { return grid_; }
  // The cards bound now (those of the rows in view and a few beyond).
  std::vector<ProxyCard*> boundCards() const { return bound_; }

 private:
  void JumpIfReady();
  std::string StorageKey() const;

  ui::store::Container& container_;
  std::function<void()> on_chosen_;
  Group group_;
  std::vector<Proxy> proxies_;
  int64_t columns_ = 0;
  ProxyCardType card_type_ = ProxyCardType::expand;
  Glib::RefPtr<Gtk::StringList> model_;
  Gtk::GridView grid_;
  std::vector<ProxyCard*> bound_;
  std::string storage_key_;
  bool restored_ = false;
  guint jump_tick_ = 0;
};

// Scroll offsets of the grids by profile and group, for the life of the process.
std::map<std::string, double>& proxyGridOffsets();

}  // namespace zelk::app::pages
