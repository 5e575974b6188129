// The UI's readers of its preference file: the file's JSON, the settings document stored
// under "config" (and the input itself as one), and "enc1:" values. A settings document
// that loads must load again, unchanged, from what it writes.
#include <cstdint>
#include <string>

#include "app/common/print/print.h"
#include "app/prefs/prefs_cipher.h"
#include "app/settings/config.h"
#include "fuzz/check.h"

namespace {

using zelk::app::Config;
using zelk::ui::Json;

void CheckSettings(const Json* value) {
  auto c = Config::realFromJson(value);
  if (!c) return;
  Json written = c->toJson();
  auto again = Config::realFromJson(&written);
  ZELK_FUZZ_CHECK(again.has_value(), "written settings load");
  ZELK_FUZZ_CHECK(*again == *c, "written settings load unchanged");
  ZELK_FUZZ_CHECK(again->toJson() == written, "settings write the same JSON twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    zelk::ui::commonPrint().SetStderrLevel(zelk::ui::PrintLevel::error);
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  static const zelk::app::PrefsCipher cipher(zelk::ui::Sha256("fuzz"));
  auto plain = cipher.decrypt(text);
  if (!text.starts_with("enc1:")) ZELK_FUZZ_CHECK(plain && *plain == text, "plain texts pass unchanged");

  Json file = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (file.is_discarded()) return 0;
  CheckSettings(&file);
  if (!file.is_object()) return 0;
  for (auto it = file.begin(); it != file.end(); ++it) {
    if (!it->is_string()) continue;
    Json stored = Json::parse(it->get_ref<const std::string&>(), nullptr, false);
    if (!stored.is_discarded()) CheckSettings(&stored);
  }
  return 0;
}
