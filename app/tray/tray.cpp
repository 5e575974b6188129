/*
 * Keeps the tray in step with the description the application last gave. ShowNow encodes it, skips
 * the channel when the signature is unchanged, and otherwise sends the icon, texts and menu. The
 * handlers kept from that encoding are what handleNativeCall uses to turn a clicked id back into
 * an action and an event.
 */
#include "app/tray/tray.h"

#include <unistd.h>

#include <filesystem>

#include "app/platform/platform.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

}  // namespace

// Takes the program's file name without extension, so "/opt/app/launcher" gives "launcher".
std::string TrayStableId() {
  const std::string path = executablePath();
  return path.empty() ? "app" : fs::path(path).stem().string();
}

Tray::Tray(std::shared_ptr<TrayChannel> channel, std::string assetsRoot, std::string id)
    : channel_(std::move(channel)), assets_root_(std::move(assetsRoot)), id_(std::move(id)) {}

std::string Tray::resolveIconPath(const std::string& asset) const {
  const fs::path relative(asset);
  for (const char* scale : {"4.0x", "3.0x", "2.0x"}) {
    // For "icons/tray.png" this tries "icons/4.0x/tray.png" first, then 3.0x and 2.0x. The plain
    // path is the fallback and is returned without a check that it exists. Paths are made absolute
    // because another process, with its own working directory, may load the icon.
    fs::path variant = fs::path(assets_root_) / relative.parent_path() / scale / relative.filename();
    std::error_code ec;
    if (fs::exists(variant, ec)) return fs::absolute(variant, ec).string();
  }
  std::error_code ec;
  return fs::absolute(fs::path(assets_root_) / relative, ec).string();
}

ui::Future<ui::Result<void>> Tray::show(TrayDescription description) {
  return calls_.Run([this, description = std::move(description)]() { return ShowNow(description); });
}

ui::Future<ui::Result<void>> Tray::hide() {
  return calls_.Run([this] { return HideNow(); });
}

ui::Future<ui::Result<void>> Tray::openMenu() { return ui::MakeReadyFuture(ui::Result<void>()); }

ui::Task<ui::Result<void>> Tray::ShowNow(TrayDescription description) {
  EncodedTray encoded = TrayCodec::encode(description);
  if (shown_ && signature_ == encoded.signature) {
    handlers_ = encoded.handlers;  // same ids, the new actions
    co_return ui::Result<void>();
  }
  Json icon = {{"isTemplate", description.icon.isTemplate},
               {"size", description.icon.size},
               {"position", "leading"},
               {"path", resolveIconPath(description.icon.assetPath)}};
  Json args = {{"id", id_}, {"icon", icon}, {"toolTip", encoded.toolTip}, {"title", ""}, {"menu", encoded.menu}};
  auto answer = co_await channel_->invoke("show", std::move(args));
  // An error leaves before handlers_ and signature_ are touched.
  if (!answer) co_return ui::Fail(answer.error());
  if (answer->is_boolean() && answer->get<bool>()) {
    handlers_ = encoded.handlers;
    signature_ = encoded.signature;
    shown_ = true;
  } else {
    // Forgetting the signature makes the next show send everything again, even for the same
    // description.
    signature_.reset();
  }
  co_return ui::Result<void>();
}

ui::Task<ui::Result<void>> Tray::HideNow() {
  // Cleared before the channel is called, so a late click on the vanishing menu finds no action.
  handlers_.reset();
  signature_.reset();
  if (!shown_) co_return ui::Result<void>();
  // Set before the wait, so it stays false even if the channel reports an error.
  shown_ = false;
  auto answer = co_await channel_->invoke("hide", Json());
  if (!answer) co_return ui::Fail(answer.error());
  co_return ui::Result<void>();
}

void Tray::handleNativeCall(const std::string& method, const Json& args) {
  if (method == "onIconActivated") {
    events_.Add(TrayEvent::iconActivated);
  } else if (method == "onMenuRequested") {
    events_.Add(TrayEvent::menuRequested);
  } else if (method == "onMenuItemSelected") {
    if (!args.is_object() || !args.contains("id") || !args["id"].is_number_integer() || !handlers_) return;
    auto handlers = handlers_;  // an action may replace the table
    auto it = handlers->find(args["id"].get<int64_t>());
    if (it == handlers->end()) return;
    if (const auto* a = std::get_if<TrayMenuAction>(&it->second.kind)) {
      // The action runs before the event is added, so listeners are told after it.
      if (a->onClicked) a->onClicked();
      events_.Add(TrayEvent::menuItemSelected);
    } else if (const auto* c = std::get_if<TrayMenuCheckbox>(&it->second.kind)) {
      if (c->onClicked) c->onClicked();
      events_.Add(TrayEvent::menuItemSelected);
    }
  }
}

}  // namespace zelk::app
