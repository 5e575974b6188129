/*
 * Gives typed access to a PreferenceStore that may have failed to open. Without a store, reads
 * give none and writes resolve to false, so callers need no check of their own. Configurations are
 * kept as JSON text inside a string value, and are therefore parsed a second time when read.
 */
#include "app/prefs/preferences.h"

#include <cstdlib>
#include <filesystem>

#include "app/common/file/xdg_dirs.h"
#include "app/common/json/json_parse.h"
#include "app/common/print/print.h"

namespace zelk::app {
Preferences::Preferences(std::string path) : path_(std::move(path)) { Open(); }

std::string Preferences::DataDir() { return ui::XdgAppDir("XDG_DATA_HOME", ".local/share"); }

// On failure store_ is left as it was, which is empty for both callers, and the error is kept.
// Success clears an error from an earlier attempt.
void Preferences::Open() {
  auto store = PreferenceStore::Open(path_);
  if (store) {
    store_ = std::move(*store);
    open_error_.reset();
    return;
  }
  open_error_ = store.error();
  ui::commonPrint().log("preferences unavailable, the file is left untouched: " + store.error().Message(),
                        ui::PrintLevel::warning);
}

bool Preferences::clearDamagedFile() {
  // A store that opened is never deleted by this call; only a file that could not be opened is.
  if (store_) return true;
  std::error_code ec;
  // A file already gone sets no error, so the reopening below then starts with an empty store.
  std::filesystem::remove(path_, ec);
  if (ec) return false;
  Open();
  return isInit();
}

std::optional<std::string> Preferences::getString(const std::string& key) const {
  const ui::Json* v = store_ ? store_->Get(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> Preferences::getBool(const std::string& key) const {
  const ui::Json* v = store_ ? store_->Get(key) : nullptr;
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> Preferences::getInt(const std::string& key) const {
  const ui::Json* v = store_ ? store_->Get(key) : nullptr;
  // A number stored with a fraction, even 1.0, is not an integer here and reads as none.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

ui::Future<bool> Preferences::setString(const std::string& key, std::string value) {
  return store_ ? store_->Set(key, std::move(value)) : ui::MakeReadyFuture(false);
}

ui::Future<bool> Preferences::setBool(const std::string& key, bool value) {
  return store_ ? store_->Set(key, value) : ui::MakeReadyFuture(false);
}

ui::Future<bool> Preferences::setInt(const std::string& key, int64_t value) {
  return store_ ? store_->Set(key, value) : ui::MakeReadyFuture(false);
}

ui::Future<bool> Preferences::remove(const std::string& key) {
  return store_ ? store_->Remove(key) : ui::MakeReadyFuture(false);
}

ui::Future<bool> Preferences::clearPreferences() { return store_ ? store_->Clear() : ui::MakeReadyFuture(false); }

// An absent key is silent, while unusable text is logged under the name in what. The text "[1]" is
// valid JSON but gives none, with "expected a JSON object, got array" in the log.
std::optional<ui::Json> Preferences::JsonObjectUnder(const std::string& key, const char* what) const {
  auto text = getString(key);
  if (!text) return std::nullopt;
  ui::Json j = ui::ParseJsonOrDiscarded(*text);
  if (j.is_object()) return j;
  ui::commonPrint().log(
      std::string(what) + " error " +
          (j.is_discarded() ? "invalid JSON" : "expected a JSON object, got " + std::string(j.type_name())),
      ui::PrintLevel::warning);
  return std::nullopt;
}

std::optional<ui::Json> Preferences::getConfigMap() const { return JsonObjectUnder("config", "getConfigMap"); }

ui::Future<bool> Preferences::saveConfig(const Config& config) { return setString("config", config.toJson().dump()); }

// A missing or non-integer entry reads as 0, so 0 also stands for never set.
int64_t Preferences::getVersion() const { return getInt("version").value_or(0); }

ui::Future<bool> Preferences::setVersion() { return setInt("version", 1); }

std::optional<ui::Json> Preferences::getVortaConfigMap() const {
  return JsonObjectUnder("vorta_config", "getVortaConfigMap");
}

ui::Future<bool> Preferences::clearVortaConfig() {
  auto done = remove("vorta_config");
  if (!store_) ui::commonPrint().log("clearVortaConfig error preferences unavailable", ui::PrintLevel::warning);
  return done;
}

// The object is created on first use and never deleted, so its store's destructor does not write
// the last state when the process ends; PreferenceStore::WriteNow serves that kind of end.
Preferences& preferences() {
  static Preferences* p = new Preferences(Preferences::SharedPreferencesPath());
  return *p;
}

}  // namespace zelk::app
