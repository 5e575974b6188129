// Encodes a tray description for the tray's native side: every menu item gets an id (from
// 1024, depth first, a submenu before its children), and the signature (icon, tool tip and
// menu as JSON text) tells an unchanged tray from a changed one.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/tray/tray_description.h"

namespace zelk::app {

struct EncodedTray {
  std::string toolTip;
  nlohmann::ordered_json menu;  // the encoded items
  // id -> item; the items are copies, so the table outlives the description it came from.
  std::shared_ptr<const std::map<int64_t, TrayMenuItem>> handlers;
  std::string signature;
};

namespace TrayCodec {
constexpr int64_t kFirstId = 1024;
EncodedTray encode(const TrayDescription& description);
}  // namespace TrayCodec

}  // namespace zelk::app
