// The core's methods on external providers: the proxy and rule providers whose content comes
// from a file or a download. Updates and side loads run in a task of their own and hold the
// provider's busy claim ("provider:" + name) while they run.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/method/dispatch.h"
#include "kernel/api/provider/provider.h"
#include "kernel/common/errors/error.h"

namespace zelk::core {

// Exactly one of the two is set.
struct ExternalProviderRef {
  api::provider::ProxyProviderPtr proxy;
  api::provider::RuleProviderPtr rule;
};

// The tunnel's proxy and rule providers except the Compatible ones; a rule provider hides a
// proxy provider of its name.
std::map<std::string, ExternalProviderRef> externalProviders();
std::optional<ExternalProviderRef> lookupExternalProvider(const std::string& name);
// The `ExternalProvider` record; "not external provider" for other provider kinds.
Result<Json> toExternalProvider(const ExternalProviderRef& provider);
// "request_bad_response", "request_error", or nothing.
std::optional<std::string> providerRequestErrorCode(const Error& err);

// Error codes of the provider methods.
inline constexpr const char* kProviderNotFound = "provider_not_found";
inline constexpr const char* kProviderUpdating = "provider_updating";
inline constexpr const char* kProviderUpdateError = "provider_update_error";
inline constexpr const char* kRequestError = "request_error";
inline constexpr const char* kRequestBadResponse = "request_bad_response";

// The method table's entries.
MethodHandler getExternalProvidersMethod();
MethodHandler getExternalProviderMethod();
MethodHandler updateExternalProviderMethod();
MethodHandler sideLoadExternalProviderMethod();

}  // namespace zelk::core
