// What the tray shows: an icon, a tool tip and a menu of actions, check boxes, submenus and
// separators, and the events the tray reports back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zelk::app {

enum class TrayIconPosition { leading };

struct TrayIcon {
  std::string assetPath;  // relative to the application's assets
  bool isTemplate = false;
  int size = 18;
  TrayIconPosition position = TrayIconPosition::leading;
};

struct TrayMenuItem;

struct TrayMenuAction {
  std::string label;
  bool enabled = true;
  std::function<void()> onClicked;
};
struct TrayMenuCheckbox {
  std::string label;
  bool checked = false;
  bool enabled = true;
  std::function<void()> onClicked;  // may be empty
};
struct TrayMenuSubmenu {
  std::string label;
  std::vector<TrayMenuItem> items;
  bool enabled = true;
};
struct TrayMenuSeparator {};

struct TrayMenuItem {
  std::variant<TrayMenuAction, TrayMenuCheckbox, TrayMenuSubmenu, TrayMenuSeparator> kind;
};

struct TrayDescription {
  TrayIcon icon;
  std::string toolTip;
  std::vector<TrayMenuItem> menu;
};

enum class TrayEvent { iconActivated, menuRequested, menuItemSelected };

}  // namespace zelk::app
