/*
 * Turns the chain proxy list into JSON text and back, and moves that text in and out of the
 * encrypted preferences. Reading is all or nothing: EntryFromJson() fails on a bad entry,
 * fromJson() passes the error on and drops what it had read, and LoadLandingProxies() turns the
 * failure into an empty list. The texts on an entry's card are also made here.
 */
#include "app/pages/landing/landing_proxy_store.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>

#include "app/actions/setup/setup_action.h"
#include "app/common/json/json_parse.h"

namespace zelk::app::landing {
namespace {

using Ordered = nlohmann::ordered_json;

// The member as text, its default when missing or null; none when of another type.
std::optional<std::string> TextMember(const ui::Json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ui::Result<LandingProxyEntry> EntryFromJson(const ui::Json& j) {
  if (!j.is_object()) return ui::Fail(ui::Error::Format("a chain proxy entry is not an object"));
  LandingProxyEntry e;
  auto id = TextMember(j, "id", NewLandingProxyId()), label = TextMember(j, "label", ""), ip = TextMember(j, "ip", ""),
       user = TextMember(j, "username", ""), password = TextMember(j, "password", ""),
       protocol = TextMember(j, "protocol", "socks5");
  // Missing and null members already have their fallback, so an empty optional can only mean a
  // value of another type.
  if (!id || !label || !ip || !user || !password || !protocol)
    return ui::Fail(ui::Error::Format("a chain proxy entry has a text of the wrong type"));
  e.id = *id, e.label = *label, e.ip = *ip, e.username = *user, e.password = *password, e.protocol = *protocol;
  if (auto port = j.find("port"); port != j.end() && !port->is_null()) {
    // Both 1080.5 and the text "1080" fail here; a missing or null port skips the block and keeps
    // the struct's 1080.
    if (!port->is_number_integer()) return ui::Fail(ui::Error::Format("a chain proxy port is not an integer"));
    e.port = port->get<int64_t>();
  }
  return e;
}

std::string Upper(std::string text) {
  // toupper is defined for unsigned char values and EOF only, so a byte above 127 in a signed char
  // needs the cast.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string NewLandingProxyId() {
  using namespace std::chrono;
  return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string LandingProxyEntry::title() const { return label.empty() ? ip + ":" + std::to_string(port) : label; }

std::string LandingProxyEntry::subtitle(const std::string& authRemark) const {
  std::string s = Upper(protocol) + " · " + ip + ":" + std::to_string(port);
  // The remark only tells that a login is set; the user name itself stays off the card.
  if (!username.empty()) s += " · " + authRemark;
  return s;
}

std::string LandingProxyStore::toJson() const {
  // The default nlohmann object sorts its keys by name; the ordered one keeps them as they are set
  // below, which the stored form relies on.
  Ordered items_json = Ordered::array();
  for (const auto& e : items) {
    Ordered o;
    o["id"] = e.id;
    o["label"] = e.label;
    o["ip"] = e.ip;
    o["port"] = e.port;
    o["username"] = e.username;
    o["password"] = e.password;
    o["protocol"] = e.protocol;
    items_json.push_back(std::move(o));
  }
  Ordered j;
  // With no active entry the key is still written, as null, which fromJson() reads back as none.
  j["activeId"] = activeId ? Ordered(*activeId) : Ordered(nullptr);
  j["items"] = std::move(items_json);
  return j.dump();
}

ui::Result<LandingProxyStore> LandingProxyStore::fromJson(const std::string& text) {
  ui::Json j = ui::ParseJsonOrDiscarded(text);
  if (j.is_discarded() || !j.is_object())
    return ui::Fail(ui::Error::Format("the chain proxy list is not a JSON object"));
  LandingProxyStore store;
  // The id is not looked up among the items: one that matches no entry is accepted, and isActive()
  // is then false for every entry.
  if (auto active = j.find("activeId"); active != j.end() && !active->is_null()) {
    if (!active->is_string()) return ui::Fail(ui::Error::Format("the active chain proxy id is not a text"));
    store.activeId = active->get<std::string>();
  }
  if (auto items = j.find("items"); items != j.end() && !items->is_null()) {
    if (!items->is_array()) return ui::Fail(ui::Error::Format("the chain proxy items are not a list"));
    for (const auto& item : *items) {
      auto entry = EntryFromJson(item);
      if (!entry) return ui::Fail(entry.error());
      store.items.push_back(std::move(*entry));
    }
  }
  return store;
}

ui::Task<LandingProxyStore> LoadLandingProxies(SecurePreferences& prefs) {
  std::optional<std::string> text = co_await prefs.getString(SetupAction::kLandingProxyKey);
  if (!text || text->empty()) co_return LandingProxyStore{};
  auto store = LandingProxyStore::fromJson(*text);
  co_return store ? std::move(*store) : LandingProxyStore{};
}

ui::Future<bool> SaveLandingProxies(SecurePreferences& prefs, const LandingProxyStore& store) {
  // The text is made before setString() is called, so the store may change or go while the future
  // is pending.
  return prefs.setString(SetupAction::kLandingProxyKey, store.toJson());
}

}  // namespace zelk::app::landing
