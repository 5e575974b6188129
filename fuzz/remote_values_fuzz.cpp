// What the UI decides from a remote configuration document: the test URL, the primary colour
// and its colour schemes, and the pages the navigation offers; the input is also read as a
// bare test URL and colour text. A colour that parses must parse again, unchanged, from its
// "0x" form, and every decision must stay within what the settings allow.
#include <glib.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/helpers/helpers.h"
#include "app/providers/color_scheme_state.h"
#include "app/providers/config_state.h"
#include "app/providers/navigation.h"
#include "app/providers/remote_state.h"
#include "fuzz/check.h"

namespace {

using zelk::app::AppSettingProps;
using zelk::app::RemoteConfig;
using zelk::ui::Json;
namespace store = zelk::ui::store;

void CheckTestUrl(const std::string& url) {
  ZELK_FUZZ_CHECK(url == AppSettingProps::kDefaultTestUrl || zelk::ui::isUrl(url), "the test URL is a URL");
  ZELK_FUZZ_CHECK(url == zelk::ui::Trim(url), "the test URL is trimmed");
}

void CheckColour(const std::string& text) {
  const auto argb = zelk::app::parseOssPrimaryColor(text);
  if (!argb) return;
  ZELK_FUZZ_CHECK(*argb >= 0 && *argb <= 0xFFFFFFFF, "a colour is 32 bits");
  ZELK_FUZZ_CHECK(zelk::app::parseOssPrimaryColor(fmt::format("0x{:08X}", *argb)) == argb, "the 0x form reads back");
}

void CheckDocument(const RemoteConfig& config) {
  std::optional<RemoteConfig> remote = config;
  store::Container c({store::OverrideWithValue(zelk::app::remoteConfigSourceProvider,
                                               zelk::app::RemoteConfigSource([remote] { return remote; }))});
  using P = zelk::app::PageLabel;
  c.notifier(zelk::app::builtPagesProvider)
      .setValue({P::dashboard, P::connections, P::resources, P::logs, P::plans, P::more, P::profile});
  c.notifier(zelk::app::appSettingProvider).update([](const AppSettingProps& s) {
    return zelk::app::CopyWith(s, [](AppSettingProps& a) { a.testUrl.clear(); });
  });
  CheckTestUrl(c.read(zelk::app::effectiveTestUrlProvider));
  ZELK_FUZZ_CHECK(c.read(zelk::app::navigationItemsStateProvider).value.size() == 7, "every page keeps its item");
  const auto primary = c.read(zelk::app::effectivePrimaryColorProvider);
  ZELK_FUZZ_CHECK(primary && *primary >= 0 && *primary <= 0xFFFFFFFF, "the default theme always has a colour");
  const auto& scheme = c.read(zelk::app::genColorSchemeProvider({zelk::app::Brightness::dark, std::nullopt, false}));
  ZELK_FUZZ_CHECK(scheme.primary >> 24 == 0xFF && scheme.surface >> 24 == 0xFF, "scheme colours are opaque");
}

// The rejected colours are logged as warnings; only errors reach stderr.
[[maybe_unused]] const bool kQuietPrint = (zelk::ui::commonPrint().SetStderrLevel(zelk::ui::PrintLevel::error), true);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckTestUrl(zelk::app::resolveTestUrl(text, std::nullopt));
  CheckTestUrl(zelk::app::resolveTestUrl(std::nullopt, text));
  CheckColour(text);

  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    if (auto config = RemoteConfig::fromJson(doc)) {
      CheckColour(config->primaryColor);
      CheckDocument(*config);
    }
  }
  // The store hands its clean-up to the main loop.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return 0;
}
