/*
 * Reads the remote configuration from an overridable source and settles, against the user's
 * settings, which test URL and primary colour apply. The source is a plain function that the store
 * cannot observe, so invalidateRemoteConfig raises a revision number that remoteConfigProvider
 * watches, and the derived values follow from there. The plain resolve and parse functions hold
 * the rules of precedence; the providers select just the inputs these need, so that a change of
 * other settings leaves the results alone.
 */
#include "app/providers/remote_state.h"

#include <algorithm>
#include <cctype>

#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/helpers/helpers.h"
#include "app/providers/config_state.h"

namespace zelk::app {

using ui::store::Lifetime;
using ui::store::Ref;

namespace {

// Bumped to make remoteConfigProvider read its source again.
class RemoteConfigRevision : public ui::store::Notifier<int64_t> {
 public:
  int64_t Build(Ref&) override { return 0; }
};
const ui::store::NotifierProvider<RemoteConfigRevision> remoteConfigRevisionProvider{"remoteConfigRevisionProvider",
                                                                                     Lifetime::kKeepAlive};

bool AllHexDigits(std::string_view digits) {
  // The empty check matters because all_of accepts an empty range: the digits of a bare 0x would
  // otherwise reach stoull, which throws on them. The unsigned char parameter keeps isxdigit
  // within its defined range.
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); });
}

int64_t HexValue(std::string_view digits) {
  // Callers pass one to eight checked hex digits, so stoull finds a number and the result fits an
  // int64_t.
  return static_cast<int64_t>(std::stoull(std::string(digits), nullptr, 16));
}

constexpr int64_t kOpaque = 0xFF000000;

}  // namespace

const ui::store::DerivedProvider<RemoteConfigSource> remoteConfigSourceProvider{
    "remoteConfigSourceProvider", Lifetime::kKeepAlive, [](Ref&) { return RemoteConfigSource(); }};

const ui::store::DerivedProvider<std::optional<RemoteConfig>> remoteConfigProvider{
    "remoteConfigProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      // Watched for its changes only; the number itself is not used.
      ref.watch(remoteConfigRevisionProvider);
      return ref.watch(remoteConfigSourceProvider)();
    }};

void invalidateRemoteConfig(ui::store::Container& container) {
  container.notifier(remoteConfigRevisionProvider).update([](int64_t n) { return n + 1; });
}

std::string resolveTestUrl(const std::optional<std::string>& remoteTestUrl,
                           const std::optional<std::string>& userTestUrl) {
  const std::string user = ui::Trim(userTestUrl.value_or(""));
  // Blank text counts as not set and is passed over without a log line; text that is not a URL is
  // logged, and the remote one gets its turn.
  if (!user.empty()) {
    if (ui::isUrl(user)) return user;
    ui::commonPrint().log("invalid user testUrl, using build default: " + user);
  }
  const std::string remote = ui::Trim(remoteTestUrl.value_or(""));
  if (remote.empty()) return AppSettingProps::kDefaultTestUrl;
  if (ui::isUrl(remote)) return remote;
  ui::commonPrint().log("invalid OSS TestUrl, ignored: " + remote);
  return AppSettingProps::kDefaultTestUrl;
}

std::optional<int64_t> parseOssPrimaryColor(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string trimmed = ui::Trim(*text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view rest = trimmed;
  std::optional<int64_t> color;
  // After 0x the number is taken as it stands, with no alpha added: 0x1976D2 gives 0x001976D2,
  // whereas #1976D2 gives 0xFF1976D2.
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    rest.remove_prefix(2);
    // More than eight digits cannot be an ARGB value.
    if (AllHexDigits(rest) && rest.size() <= 8) color = HexValue(rest);
  } else {
    if (rest.starts_with('#')) rest.remove_prefix(1);
    if (AllHexDigits(rest)) {
      if (rest.size() == 3) {
        // Each digit is doubled: 1a2 becomes 11aa22, and with the alpha 0xFF11AA22.
        const std::string doubled{rest[0], rest[0], rest[1], rest[1], rest[2], rest[2]};
        color = kOpaque | HexValue(doubled);
      } else if (rest.size() == 6) {
        color = kOpaque | HexValue(rest);
      } else if (rest.size() == 8) {
        color = HexValue(rest);
      }
    }
  }
  if (!color) ui::commonPrint().log("invalid OSS PrimaryColor, ignored: " + *text);
  return color;
}

std::optional<int64_t> resolveEffectivePrimaryColor(const std::optional<std::string>& remotePrimaryColor,
                                                    const ThemeProps& theme) {
  // A theme without a colour also differs from the default, so none is returned and the remote
  // colour is not consulted.
  if (theme.primaryColor != ThemeProps::kDefaultPrimaryColor) return theme.primaryColor;
  return parseOssPrimaryColor(remotePrimaryColor).value_or(ThemeProps::kDefaultPrimaryColor);
}

const ui::store::DerivedProvider<std::string> effectiveTestUrlProvider{
    "effectiveTestUrlProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      const auto remote = ref.watch(remoteConfigProvider, [](const std::optional<RemoteConfig>& c) {
        // A configuration with an empty testUrl passes on an empty text, which resolveTestUrl
        // treats like none.
        return c ? std::optional<std::string>(c->testUrl) : std::nullopt;
      });
      const auto user = ref.watch(appSettingProvider, [](const AppSettingProps& s) { return s.testUrl; });
      return resolveTestUrl(remote, user);
    }};

const ui::store::DerivedFamily<std::string, std::optional<std::string>> realTestUrlProvider{
    "realTestUrlProvider", Lifetime::kAutoDispose, [](Ref& ref, const std::optional<std::string>& url) {
      // The effective URL is only needed, and only watched, when the given one is blank.
      const std::string given = ui::Trim(url.value_or(""));
      if (!given.empty()) return given;
      return ui::Trim(ref.watch(effectiveTestUrlProvider));
    }};

const ui::store::DerivedProvider<std::optional<int64_t>> effectivePrimaryColorProvider{
    "effectivePrimaryColorProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      const auto remote = ref.watch(remoteConfigProvider, [](const std::optional<RemoteConfig>& c) {
        return c ? std::optional<std::string>(c->primaryColor) : std::nullopt;
      });
      // Only the one field that resolveEffectivePrimaryColor reads is filled in, so other theme
      // changes do not compute this again.
      ThemeProps theme;
      theme.primaryColor = ref.watch(themeSettingProvider, [](const ThemeProps& t) { return t.primaryColor; });
      return resolveEffectivePrimaryColor(remote, theme);
    }};

}  // namespace zelk::app
