/*
 * Lists, describes, updates and side-loads the tunnel's external providers. The two reading
 * methods look providers up, turn them into JSON records and answer directly. The two changing
 * methods start a task of their own that goes through runClaimed: look up, claim, run, release,
 * reply. The claims live in the process-wide UpdateClaims, so an update and a side load of the
 * same name exclude each other. Failed updates are sorted into error codes by the form of the
 * message and the kind of the error.
 */
#include "core/hub/provider_methods.h"

#include "core/common/update_claims.h"
#include "kernel/adapter/provider/provider.h"
#include "kernel/component/resource/file.h"
#include "kernel/rules/provider/provider.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::core {
namespace {

namespace cp = api::provider;
using Task = netio::Task<void>;

// Releases the claim on every way out of an update, a fault included.
class ClaimGuard {
 public:
  // Takes over a claim that the caller already holds. Built without one, it would release somebody
  // else's.
  explicit ClaimGuard(std::string key) : key_(std::move(key)) {}
  ~ClaimGuard() { UpdateClaims::Instance().releaseUpdate(key_); }
  // A copy would release the same key a second time, perhaps after another task had claimed it.
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;

 private:
  std::string key_;
};

Json details(const std::string& name) { return Json{{"providerName", name}}; }

// The request function wraps every failed request as `GET "<url>": <cause>`.
bool isURLError(const Error& err) {
  const std::string& text = err.Message();
  std::size_t method = 0;
  while (method < text.size() && text[method] >= 'A' && text[method] <= 'Z') ++method;
  if (method > 0 && text.compare(method, 2, " \"") == 0) {
    const auto close = text.find('"', method + 2);
    if (close != std::string::npos && text.compare(close + 1, 2, ": ") == 0) return true;
  }
  // A wrapped failure such as `fetch: GET "...": ...` does not match at its own start, so the
  // causes are searched recursively.
  for (const auto& cause : err.Causes()) {
    if (isURLError(*cause)) return true;
  }
  return false;
}

bool isNetworkError(const Error& err) {
  return err.IsTimeout() || err.Is(ErrorKind::kClosed) || err.Is(ErrorKind::kUnexpectedEof) ||
         err.Is(ErrorKind::kClosedPipe);
}

netio::Task<Result<void>> updateProvider(ExternalProviderRef p) {
  // Relies on exactly one of the two pointers being set: without a rule provider the proxy pointer
  // is dereferenced untested.
  if (p.rule) co_return co_await p.rule->Update();
  co_return co_await p.proxy->Update();
}

// Only the two set classes accept pushed content, and the interface does not tell them apart from
// other kinds, hence the casts. A provider of another kind, proxy or rule, ends at the error
// below.
netio::Task<Result<void>> sideUpdateExternalProvider(ExternalProviderRef p, std::string data) {
  if (p.rule) {
    if (auto* set = dynamic_cast<rules::provider::RuleSetProvider*>(p.rule.get())) {
      co_return co_await set->SideUpdate(std::move(data));
    }
  } else if (auto* set = dynamic_cast<adapter::provider::ProxySetProvider*>(p.proxy.get())) {
    co_return co_await set->SideUpdate(std::move(data));
  }
  co_return Fail(Error("not external provider"));
}

// Steps shared by update and side load: lookup, claim, run, release, reply.
Task runClaimed(MethodResponse resp, std::string name, bool classifyRequestErrors,
                std::function<netio::Task<Result<void>>(ExternalProviderRef)> run) {
  // The lookup comes before the claim, so an unknown name is refused without leaving a key behind.
  auto provider = lookupExternalProvider(name);
  if (!provider) {
    co_await resp.failure(kProviderNotFound, "external provider does not exist", details(name));
    co_return;
  }
  const std::string key = "provider:" + name;
  // A busy provider is refused at once, not waited for. The return comes before the guard exists,
  // so the holder's claim stays untouched.
  if (!UpdateClaims::Instance().claimUpdate(key)) {
    co_await resp.failure(kProviderUpdating, "external provider is updating", details(name));
    co_return;
  }
  Result<void> r;
  {
    // The inner scope ends the claim before the reply is sent. A client that has its answer can
    // start the next update straight away without being told that the provider is busy.
    ClaimGuard guard(key);
    r = co_await run(*provider);
  }
  if (r) {
    co_await resp.success("");
    co_return;
  }
  std::string code = kProviderUpdateError;
  // Only updates make requests, so a side load keeps the general code whatever its error text
  // looks like.
  if (classifyRequestErrors) {
    if (auto c = providerRequestErrorCode(r.error())) code = *c;
  }
  co_await resp.failure(code, r.error().Message(), details(name));
}

}  // namespace

std::map<std::string, ExternalProviderRef> externalProviders() {
  std::map<std::string, ExternalProviderRef> out;
  const auto& t = tunnel::Default();
  for (auto& [name, p] : t->Providers()) {
    if (p && p->VehicleType() != cp::VehicleType::Compatible) out[name] = {p, nullptr};
  }
  // Runs after the proxy loop on purpose: assigning to the same key replaces a proxy provider of
  // that name.
  for (auto& [name, p] : t->RuleProviders()) {
    if (p && p->VehicleType() != cp::VehicleType::Compatible) out[name] = {nullptr, p};
  }
  return out;
}

std::optional<ExternalProviderRef> lookupExternalProvider(const std::string& name) {
  const auto& t = tunnel::Default();
  // Asks for the rule provider first, which gives the same precedence as the list. A Compatible
  // rule provider does not count and leaves the proxy provider of its name visible.
  if (auto rule = t->FindRuleProvider(name); rule && rule->VehicleType() != cp::VehicleType::Compatible) {
    return ExternalProviderRef{nullptr, rule};
  }
  auto proxies = t->Providers();
  if (auto it = proxies.find(name);
      it != proxies.end() && it->second && it->second->VehicleType() != cp::VehicleType::Compatible) {
    return ExternalProviderRef{it->second, nullptr};
  }
  return std::nullopt;
}

Result<Json> toExternalProvider(const ExternalProviderRef& p) {
  // Generic because the two set classes are reached through different interfaces; it needs only
  // the accessors they have in common.
  auto record = [](const auto& set, std::string_view type, Json info) {
    return Json{{"name", set.Name()},
                {"type", type},
                {"vehicle-type", cp::String(set.VehicleType())},
                {"count", set.Count()},
                {"path", set.Vehicle()->Path()},
                {"update-at", resource::WallTimeJSON(set.UpdatedAt())},
                {"subscription-info", std::move(info)}};
  };
  if (p.proxy) {
    auto* set = dynamic_cast<adapter::provider::ProxySetProvider*>(p.proxy.get());
    if (set == nullptr) return Fail(Error("not external provider"));
    // Stays JSON null when the provider has no subscription data; rule sets pass null outright.
    Json info = nullptr;
    if (auto s = set->GetSubscriptionInfo()) info = *s;
    return record(*set, "Proxy", std::move(info));
  }
  auto* set = p.rule ? dynamic_cast<rules::provider::RuleSetProvider*>(p.rule.get()) : nullptr;
  if (set == nullptr) return Fail(Error("not external provider"));
  return record(*set, "Rule", nullptr);
}

std::optional<std::string> providerRequestErrorCode(const Error& err) {
  const std::string& text = err.Message();
  // Needs three digits and a space: "404 Not Found" gives 404, while a bare "404" is too short.
  // With the digits checked, stoi cannot fail.
  if (text.size() >= 4 && text[3] == ' ' && std::isdigit(static_cast<unsigned char>(text[0])) &&
      std::isdigit(static_cast<unsigned char>(text[1])) && std::isdigit(static_cast<unsigned char>(text[2]))) {
    const int status = std::stoi(text.substr(0, 3));
    // A number outside 100 to 599, such as 600 or 099, is no status, and the text goes on to the
    // checks below.
    if (status >= 100 && status <= 599) return kRequestBadResponse;
  }
  if (err.Is(ErrorKind::kDeadlineExceeded) || isURLError(err) || isNetworkError(err)) return kRequestError;
  return std::nullopt;
}

MethodHandler getExternalProvidersMethod() {
  return withoutArguments([](const MethodCall&, MethodResponse resp) -> Task {
    Json list = Json::array();
    for (const auto& [name, p] : externalProviders()) {  // the map is in byte order of names
      // Providers that are neither of the two set classes yield an error here and are left out, so
      // one of them does not fail the whole list.
      if (auto record = toExternalProvider(p)) list.push_back(std::move(*record));
    }
    co_await resp.success(std::move(list));
  });
}

MethodHandler getExternalProviderMethod() {
  return withArguments<std::string>([](const MethodCall&, MethodResponse resp, std::string name) -> Task {
    // The answer is null, not an error, both for an unknown name and for a provider that has no
    // record.
    Json result = nullptr;
    if (auto p = lookupExternalProvider(name)) {
      if (auto record = toExternalProvider(*p)) result = std::move(*record);
    }
    co_await resp.success(std::move(result));
  });
}

MethodHandler updateExternalProviderMethod() {
  return withArguments<std::string>([](const MethodCall&, MethodResponse resp, std::string name) -> Task {
    // The handler returns at once and the reply comes from the new task. Response and name are
    // captured by value because the handler's own copies are gone by then.
    safeGo(resp, [resp, name]() -> Task { co_await runClaimed(resp, name, true, updateProvider); });
    co_return;
  });
}

MethodHandler sideLoadExternalProviderMethod() {
  return withArguments<SideLoadParams>([](const MethodCall&, MethodResponse resp, SideLoadParams params) -> Task {
    safeGo(resp, [resp, params]() -> Task {
      // The text is copied into the callback, then passed by value into the coroutine, which keeps
      // it across its suspensions.
      co_await runClaimed(resp, params.provider_name, false, [data = params.data](ExternalProviderRef p) {
        return sideUpdateExternalProvider(std::move(p), data);
      });
    });
    co_return;
  });
}

}  // namespace zelk::core
