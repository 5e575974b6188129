/*
 * Turns a tray description into the menu the native side receives, a table that finds a clicked
 * item again, and a text that stands for the visible state. The id counter starts in encode,
 * EncodeItems fills the menu and the table in one walk, and the signature reuses the encoded menu.
 * Nothing is kept between calls, so equal content gets equal ids.
 */
#include "app/tray/tray_codec.h"

namespace zelk::app {
namespace {

using Json = nlohmann::ordered_json;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Json EncodeItems(const std::vector<TrayMenuItem>& items, int64_t& next, std::map<int64_t, TrayMenuItem>& table) {
  Json out = Json::array();
  for (const auto& item : items) {
    // The id is taken before the visit, so a submenu at 1026 numbers five children 1027 to 1031
    // and the next item gets 1032.
    const int64_t id = next++;
    table.emplace(id, item);
    out.push_back(std::visit(
        Overloaded{
            [&](const TrayMenuAction& a) -> Json {
              return {{"id", id}, {"type", "action"}, {"label", a.label}, {"enabled", a.enabled}};
            },
            [&](const TrayMenuCheckbox& c) -> Json {
              return {
                  {"id", id}, {"type", "checkbox"}, {"label", c.label}, {"enabled", c.enabled}, {"checked", c.checked}};
            },
            [&](const TrayMenuSubmenu& s) -> Json {
              Json j = {{"id", id}, {"type", "submenu"}, {"label", s.label}, {"enabled", s.enabled}};
              // The counter and table are shared by reference, which keeps ids unique across all
              // levels.
              j["items"] = EncodeItems(s.items, next, table);
              return j;
            },
            [&](const TrayMenuSeparator&) -> Json {
              return {{"id", id}, {"type", "separator"}};
            },
        },
        item.kind));
  }
  return out;
}

}  // namespace

namespace TrayCodec {

EncodedTray encode(const TrayDescription& description) {
  auto table = std::make_shared<std::map<int64_t, TrayMenuItem>>();
  int64_t next = kFirstId;
  EncodedTray out;
  out.toolTip = description.toolTip;
  out.menu = EncodeItems(description.menu, next, *table);
  out.handlers = std::move(table);
  Json signature = {{"icon",
                     {{"asset", description.icon.assetPath},
                      {"isTemplate", description.icon.isTemplate},
                      {"size", description.icon.size},
                      {"position", "leading"}}},
                    {"toolTip", description.toolTip},
                    {"menu", out.menu}};
  // Object keys keep their insertion order, so equal content dumps to equal text. Callbacks are
  // not part of it.
  out.signature = signature.dump();
  return out;
}

}  // namespace TrayCodec
}  // namespace zelk::app
