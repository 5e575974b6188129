// The service's remote configuration in the store, and what it decides together with the
// user's settings: the test URL of the core and the delay tests, and the theme's primary
// colour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/derived/callback.h"
#include "app/remoteconfig/remote_config.h"
#include "app/settings/config.h"
#include "app/store/store.h"

namespace zelk::app {

// Where the store reads the remote configuration in effect: the configuration service's
// current record. The application that runs a service overrides it; without one there is no
// remote configuration.
using RemoteConfigSource = FunctionValue<std::optional<RemoteConfig>()>;
extern const ui::store::DerivedProvider<RemoteConfigSource> remoteConfigSourceProvider;

// The remote configuration the source holds now. It follows no holder: the application
// invalidates it whenever the service reports a new configuration.
extern const ui::store::DerivedProvider<std::optional<RemoteConfig>> remoteConfigProvider;
// Reads the source again; holders over remoteConfigProvider follow.
void invalidateRemoteConfig(ui::store::Container& container);

// The user's test URL when it is a URL, else the remote one when it is, else the default.
extern const ui::store::DerivedProvider<std::string> effectiveTestUrlProvider;
// A given URL trimmed when not blank, else the effective test URL (trimmed), else empty.
extern const ui::store::DerivedFamily<std::string, std::optional<std::string>> realTestUrlProvider;
// The theme's primary colour unless it is the default one, which gives way to a remote colour.
extern const ui::store::DerivedProvider<std::optional<int64_t>> effectivePrimaryColorProvider;

// The test URL in force: the trimmed user URL when it is a URL, else the trimmed remote URL
// when it is one, else the default. A rejected text is logged.
std::string resolveTestUrl(const std::optional<std::string>& remoteTestUrl,
                           const std::optional<std::string>& userTestUrl);
// An ARGB colour from "0x..." (the full value), or "#"-optional hexadecimal digits: three
// (doubled) or six with an opaque alpha, eight as AARRGGBB. Anything else is logged and none.
std::optional<int64_t> parseOssPrimaryColor(const std::optional<std::string>& text);
// The theme's colour when it is not the default (none included), else the remote colour
// when it parses, else the default.
std::optional<int64_t> resolveEffectivePrimaryColor(const std::optional<std::string>& remotePrimaryColor,
                                                    const ThemeProps& theme);

}  // namespace zelk::app
