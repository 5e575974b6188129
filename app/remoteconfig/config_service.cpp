/*
 * Turns a list of configuration sources into one applied configuration and one checked API root. A
 * fetch starts a coroutine per source over a shared Pass and returns once there is a configuration
 * to use, while the remaining sources may still replace it with a better one. Host checks race in
 * a similar way over a shared HostRace, and the first root that answers is kept as validated for a
 * limited time. CheckAvailabilityImpl joins the two halves and leaves the outcome in the
 * last-error fields. Other coroutines may change the members during an await, so results are
 * compared with the generation or settings counter before they are stored.
 */
#include "app/remoteconfig/config_service.h"

#include <map>

#include "app/common/json/json_parse.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/remoteconfig/error_text.h"
#include "app/remoteconfig/host_urls.h"

namespace zelk::app {
namespace {

constexpr const char* kCacheKey = "cached_remote_config";
constexpr const char* kPanelKindKey = "api_uses_davive_routes";
constexpr const char* kAllSourcesFailed = "所有配置源都失败";
constexpr auto kValidationFresh = std::chrono::seconds(300);

ui::Error CannotGetConfig() { return ui::Error::State(AppLocalizations::of().cannotGetConfig()); }

std::string ErrorText(const ui::Error& e) {
  if (const auto* http = e.As<HttpException>()) return httpErrorMessage(*http);
  return e.Message();
}

// Gives an answer that arrived but cannot be used the same error type as other HTTP failures, so
// ErrorText words both through httpErrorMessage.
ui::Error BadResponse(std::string message, int64_t status) {
  return ui::Error::Of(HttpException(HttpException::Kind::badResponse, std::move(message), status));
}

}  // namespace

ConfigServiceOptions ConfigServiceOptions::FromDeployment(const DeploymentSettings& settings) {
  ConfigServiceOptions o;
  o.sources = settings.remoteConfigSources;
  // Stays empty unless both texts are 16 bytes long; the envelope form is then not tried.
  o.envelope = EnvelopeKey::FromTexts(settings.remoteConfigKey, settings.remoteConfigIv);
  o.dohResolvers = settings.dohResolvers;
  return o;
}

// State of one fetch, held by shared_ptr because its sources may outlive the FetchPass that
// started them. A source sits in fetched until one of its hosts answers, then moves to validated.
struct ConfigService::Pass {
  std::map<size_t, RemoteConfig> fetched;
  std::map<size_t, std::pair<RemoteConfig, std::string>> validated;
  std::vector<std::string> errors;
  size_t settled = 0;
  size_t total = 0;
  // Lowest source index applied so far; the start value lets the first result in.
  size_t best = 1048576;
  ui::Completer<ui::Unit> ready;
  // The first configuration wakes the fetch without waiting for its host check. The comparison of
  // settled with total ends a pass in which no source delivered.
  void Check() {
    if (!fetched.empty() || !validated.empty() || settled == total) ready.Complete(ui::Unit{});
  }
};

// reader_ is built over http_ and must stay declared after it. The lambda asks the proxy by URL
// when called, so a proxy enabled later is taken into account.
ConfigService::ConfigService(ConfigServiceOptions options, Preferences& prefs, SecurePreferences& secure,
                             PanelClient& panel, EmbeddedProxy& proxy)
    : options_(std::move(options)),
      prefs_(prefs),
      secure_(secure),
      panel_(panel),
      proxy_(proxy),
      http_(ServiceHttp::Options{options_.browserUserAgent,
                                 [this](const std::string& url) { return proxy_.findProxy(url); }, options_.reader}),
      reader_(http_, options_.envelope, options_.dohResolvers, options_.resolverLimits) {}

// Ids start at 1. The listener is not called with the present configuration, only at the next
// Publish.
uint64_t ConfigService::Listen(std::function<void(const std::optional<RemoteConfig>&)> fn) {
  listeners_.emplace_back(++next_listener_, std::move(fn));
  return next_listener_;
}

void ConfigService::Unlisten(uint64_t id) {
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void ConfigService::Publish() {
  // Works on a copy, so a callback may add or remove listeners without breaking the loop. One
  // removed during the round is still called in it.
  auto listeners = listeners_;
  for (auto& [id, fn] : listeners) fn(current_);
}

// ---- fetching ----

ui::Task<ui::Result<RemoteConfig>> ConfigService::fetchConfig(bool forceRefresh) {
  // While a fetch runs, even an unforced caller waits for it instead of taking the configuration
  // at hand.
  if (!forceRefresh && current_ && !fetch_.running()) co_return *current_;
  if (auto running = fetch_.current()) {
    // A forced caller joins only a forced fetch. If an unforced one is running, it waits for that
    // to end, ignores its outcome and starts its own.
    if (!forceRefresh || fetch_forced_) co_return co_await fetch_.join([this] { return FetchPass(); });
    try {
      (void)co_await *running;
    } catch (const std::exception&) {
    }
  }
  // Set before the start, so callers arriving during the pass can tell which kind is running.
  fetch_forced_ = forceRefresh;
  co_return co_await fetch_.start(FetchPass());
}

ui::Task<ui::Result<RemoteConfig>> ConfigService::FetchPass() {
  const auto& sources = options_.sources;
  if (sources.empty()) co_return ui::Fail(CannotGetConfig());
  auto pass = std::make_shared<Pass>();
  pass->total = sources.size();
  for (size_t i = 0; i < sources.size(); ++i) scope_.Spawn(FetchSource(pass, i));
  co_await pass->ready.future();

  // Often holds just the source that arrived first, since Check wakes this coroutine at the first
  // configuration; sources that landed before it resumed are included.
  std::set<size_t> validated, fetched;
  for (const auto& [i, v] : pass->validated) validated.insert(i);
  for (const auto& [i, c] : pass->fetched) fetched.insert(i);
  if (auto chosen = preferredOssSourceIndex(validated, fetched)) {
    last_config_error_.reset();
    RemoteConfig config;
    std::optional<std::string> host;
    if (auto v = pass->validated.find(*chosen); v != pass->validated.end()) {
      config = v->second.first;
      host = v->second.second;
    } else {
      config = pass->fetched.at(*chosen);
    }
    // FetchSource has already offered this configuration. When it is applied again unchanged,
    // OnRemoteConfigFetchedFromNetwork returns early, and a better source applied meanwhile is not
    // overwritten.
    ApplyIfBetter(*pass, *chosen, config, host);
    // The cache is written without waiting for the disk: each write flushes the whole
    // preferences file, queued behind the writes before it, and on a disk busy with other
    // writers that took the fetch (and the availability check awaiting it) past its limits.
    scope_.Spawn(PersistRemoteConfigCache(config));
    co_return config;
  }
  last_error_code_ = "CONFIG_ERROR";
  std::vector<std::string> texts;
  // Keeps the first occurrence of each cleaned text, in order: if cleaning leaves them as they
  // are, errors A, B, A become the two lines A and B.
  for (const auto& e : pass->errors) {
    std::string t = sanitizeUserFacingError(e);
    if (!t.empty() && std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
  }
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : "\n") + t;
  last_config_error_ = joined.empty() ? kAllSourcesFailed : joined;
  co_return ui::Fail(CannotGetConfig());
}

ui::Task<void> ConfigService::FetchSource(std::shared_ptr<Pass> pass, size_t index) {
  SourceResult got = co_await reader_.fetchFromUrl(options_.sources[index]);
  if (!got.error.empty()) pass->errors.push_back(got.error);
  if (got.config) {
    RemoteConfig config = std::move(*got.config);
    // Recorded before the host check, so the waiting fetch can return with a configuration whose
    // hosts are still being tried.
    pass->fetched[index] = config;
    ApplyIfBetter(*pass, index, config, std::nullopt);
    pass->Check();
    try {
      auto host = co_await FirstAvailableHostUrl(config, {});
      if (!host) {
        pass->errors.push_back("配置已拉取，但 API 主机均不可用");
      } else {
        // Moved, not copied, so an index is never in both maps. The second ApplyIfBetter now
        // brings the host along.
        pass->fetched.erase(index);
        pass->validated[index] = {config, *host};
        ApplyIfBetter(*pass, index, config, host);
      }
    } catch (const std::exception&) {
      // The configuration stays in fetched: a failed host check does not take it back.
      pass->errors.push_back("校验主机失败");
    }
  }
  // Reached with or without a configuration. When no source delivers one, the last to arrive here
  // wakes FetchPass.
  ++pass->settled;
  pass->Check();
}

void ConfigService::ApplyIfBetter(Pass& pass, size_t index, const RemoteConfig& config,
                                  std::optional<std::string> host) {
  // An equal index passes, because a source applies twice, first without and then with its host.
  // After index 1 was applied, index 2 is refused and index 0 still gets in.
  if (index > pass.best) return;
  pass.best = index;
  ApplyRemoteConfig(config, std::move(host), true);
}

// persistCache is false for a configuration read from the cache: it is neither written back nor
// treated as news from the network.
void ConfigService::ApplyRemoteConfig(RemoteConfig config, std::optional<std::string> host, bool persistCache) {
  std::optional<RemoteConfig> previous = std::move(current_);
  current_ = config;
  // Listeners run before the panel kind flag, the host and the cached settings are updated, so a
  // callback should rely on the configuration it is given.
  Publish();
  panel_kind_flag_ = config.panelKind() == PanelKind::ppanel;
  (void)prefs_.setBool(kPanelKindKey, panel_kind_flag_);
  if (host) {
    available_host_ = host;
    MarkValidated(canonicalApiBaseUrl(*host, config));
  }
  if (persistCache) {
    scope_.Spawn(PersistRemoteConfigCache(config));
    OnRemoteConfigFetchedFromNetwork(previous, config);
  }
}

void ConfigService::OnRemoteConfigFetchedFromNetwork(const std::optional<RemoteConfig>& previous,
                                                     const RemoteConfig& next) {
  // Compares the cache forms as text. An unchanged document stops here and keeps the cached
  // settings and the validated host.
  if (previous && previous->toOssCacheJson().dump() == next.toOssCacheJson().dump()) return;
  comm_config_.reset();
  comm_from_ppanel_ = false;
  site_data_.reset();
  // Makes probes sent under the old configuration fail the counter comparison in
  // ApplyHostProbeResult.
  ++settings_writes_;
  if (ossSubscriptionSyncFieldsChanged(previous ? &*previous : nullptr, next)) {
    subscription_sync_pending_ = true;
    ui::commonPrint().log("[OSS] 订阅关键字段已更新，将在会话就绪后同步节点配置");
  }
  // The same hosts in the same order, apart from outer spaces, need no new search. The sizes are
  // compared first because std::equal reads as many entries of the second list as the first one
  // has.
  if (previous && previous->panelKind() == next.panelKind() && previous->hosts.size() == next.hosts.size() &&
      std::equal(previous->hosts.begin(), previous->hosts.end(), next.hosts.begin(),
                 [](const std::string& a, const std::string& b) { return ui::Trim(a) == ui::Trim(b); })) {
    return;
  }
  // The list changed but still contains the validated host, so that host is kept without a probe.
  if (validated_host_) {
    for (const auto& entry : next.hosts) {
      if (canonicalHostEntry(entry, next) == *validated_host_) {
        available_host_ = validated_host_;
        return;
      }
    }
  }
  ForgetHost();
  // The lambda object is gone once this statement ends, while its coroutine lives on. The pointer
  // is therefore a parameter, which the coroutine frame copies, and not a capture.
  scope_.Spawn([](ConfigService* self) -> ui::Task<void> { (void)co_await self->findAvailableHost(true); }(this));
}

ui::Task<void> ConfigService::PersistRemoteConfigCache(RemoteConfig config) {
  // The replace handler keeps dump from throwing on invalid UTF-8. Exceptions end here, as the
  // configuration in memory is usable without the cache.
  try {
    (void)co_await secure_.setString(kCacheKey,
                                     config.toOssCacheJson().dump(-1, ' ', false, ui::Json::error_handler_t::replace));
  } catch (const std::exception&) {
  }
}

ui::Task<bool> ConfigService::loadCachedRemoteConfig() {
  // True means that a configuration is present, not that it came from the cache.
  if (current_) co_return true;
  try {
    auto text = co_await secure_.getString(kCacheKey);
    if (!text || text->empty()) co_return false;
    ui::Json doc = ui::ParseJsonOrDiscarded(*text);
    if (!doc.is_object()) co_return false;
    auto config = RemoteConfig::fromJson(doc);
    if (!config) {
      ui::commonPrint().log("loadCachedRemoteConfig failed: " + config.error().Message(), ui::PrintLevel::warning);
      co_return false;
    }
    // A fetch may have applied a configuration while the cache was being read; the older cached
    // one must not replace it.
    if (current_) co_return true;
    ApplyRemoteConfig(std::move(*config), std::nullopt, false);
    co_return true;
  } catch (const std::exception& e) {
    ui::commonPrint().log(std::string("loadCachedRemoteConfig failed: ") + e.what(), ui::PrintLevel::warning);
    co_return false;
  }
}

ui::Task<void> ConfigService::ensureOssConfigLoaded() {
  try {
    // The cache goes first, so there can be a configuration even if the fetch fails or exceeds
    // fetchWait.
    if (!current_) co_await loadCachedRemoteConfig();
    (void)co_await ui::WithTimeout(scope_.Start(fetchConfig(true)), options_.fetchWait);
  } catch (const std::exception&) {
  }
}

ui::Task<void> ConfigService::refreshRemoteConfigSilently() {
  try {
    (void)co_await silent_.join([this] { return SilentRefresh(); });
  } catch (const std::exception&) {
  }
}

ui::Task<void> ConfigService::SilentRefresh() {
  try {
    (void)co_await fetchConfig(true);
  } catch (const std::exception&) {
  }
}

// ---- hosts ----

void ConfigService::MarkValidated(const std::string& canonical) {
  // Expects the canonical form, because ValidationFresh compares the texts exactly.
  validated_host_ = canonical;
  validated_at_ = options_.now();
  available_host_ = canonical;
}

void ConfigService::ForgetHost() {
  available_host_.reset();
  validated_host_.reset();
}

// A host validated at second 0 is fresh at second 299 and no longer at second 300.
bool ConfigService::ValidationFresh(const std::string& canonical) const {
  return validated_host_ && *validated_host_ == canonical && options_.now() - validated_at_ < kValidationFresh;
}

ui::Task<ui::Result<ConfigService::HostProbeResult>> ConfigService::ProbeApiRoot(std::string root, RemoteConfig config,
                                                                                 bool quick) {
  HttpRequest request;
  bool ppanel = config.panelKind() == PanelKind::ppanel;
  request.url = ppanel ? siteConfigUrl(root) : ui::WithoutTrailingSlashes(root) + "/guest/comm/config";
  request.receiveTimeout = quick ? std::chrono::seconds(4) : std::chrono::seconds(8);
  // Read before the request is sent, so that any settings written while it is under way can be
  // noticed.
  const uint64_t writes = settings_writes_;
  auto response = co_await http_.Send(std::move(request), /*hostProbe=*/true);
  if (!response) co_return ui::Fail(response.error());
  if (response->statusCode != 200) {
    co_return ui::Fail(BadResponse("HTTP " + std::to_string(response->statusCode), response->statusCode));
  }
  ui::Json body = ui::ParseJsonOrDiscarded(response->body);
  HostProbeResult r;
  r.root = root;
  r.settingsWritesAtStart = writes;
  const ui::Json* data = body.is_object() && body.contains("data") ? &body["data"] : nullptr;
  // For v2board a 200 answer is enough to count as alive, even without readable settings. A ppanel
  // answer must also carry a data object and a success code.
  if (!ppanel) {
    if (data && data->is_object()) r.commConfig = *data;
    co_return r;
  }
  if (!data || !data->is_object() || !isOkEnvelope(body)) co_return ui::Fail(BadResponse("site/config invalid", 200));
  r.commConfig = panel_.siteConfigDataToLegacyCommConfig(*data);
  r.fromPpanel = true;
  r.siteData = *data;
  co_return r;
}

void ConfigService::ApplyHostProbeResult(const HostProbeResult& r) {
  // Two probes of a host may run at once (the fetch's own and the availability check's), and
  // a form may have read the settings afresh meanwhile: a probe sent before the last write
  // answers with settings older than those kept.
  if (r.settingsWritesAtStart != settings_writes_) return;
  if (r.commConfig) {
    comm_config_ = r.commConfig;
    comm_from_ppanel_ = r.fromPpanel;
  }
  if (r.siteData) site_data_ = r.siteData;
  // Of two probes sent at count 5, the first to land moves it to 6 and the second is then ignored.
  if (r.commConfig || r.siteData) ++settings_writes_;
}

// Tries the root directly and, if that fails, once more after enabling the proxy. An outcome with
// neither result nor error means a blank entry or a reset in between.
ui::Task<ConfigService::HostOutcome> ConfigService::CheckHost(std::string entry, RemoteConfig config,
                                                              uint64_t generation) {
  if (ui::Trim(entry).empty() || generation != generation_) co_return HostOutcome{};
  std::string root = apiRootForHostEntry(entry, config);
  auto first = co_await ProbeApiRoot(root, config, false);
  if (first) co_return HostOutcome{std::move(*first), std::nullopt};
  std::string error = ErrorText(first.error());
  bool started = co_await proxy_.enableFromRemoteConfig(preferredTestUrlForApiRoot(root, config), config);
  // Without the proxy a second try would be no different, so the error of the direct one is
  // reported.
  if (!started) co_return HostOutcome{std::nullopt, error};
  if (generation != generation_) co_return HostOutcome{};
  auto again = co_await ProbeApiRoot(root, config, false);
  if (again) co_return HostOutcome{std::move(*again), std::nullopt};
  co_return HostOutcome{std::nullopt, ErrorText(again.error())};
}

// Shared by the checks of one search. decided completes with the first host that answers, or with
// none once all candidates are counted.
struct ConfigService::HostRace {
  uint64_t generation = 0;
  size_t candidates = 0;
  size_t counted = 0;
  std::vector<std::string> errors;
  ui::Completer<std::optional<std::string>> decided;
};

ui::Task<void> ConfigService::RunHostCheck(std::shared_ptr<HostRace> race, std::string entry, RemoteConfig config) {
  HostOutcome outcome;
  try {
    outcome = co_await CheckHost(std::move(entry), config, race->generation);
  } catch (const std::exception&) {
    outcome = HostOutcome{std::nullopt, "探测异常"};
  }
  // Another check has already settled the race; a later answer must not replace the chosen host.
  if (race->decided.IsCompleted()) co_return;
  if (race->generation != generation_) {
    race->decided.Complete(std::nullopt);
    co_return;
  }
  if (outcome.error) race->errors.push_back(*outcome.error);
  ++race->counted;
  if (outcome.result) {
    // Settings and host are stored before the race is decided, so whoever awaits it finds them in
    // place.
    ApplyHostProbeResult(*outcome.result);
    std::string canonical = canonicalApiBaseUrl(outcome.result->root, config);
    MarkValidated(canonical);
    race->decided.Complete(canonical);
    co_return;
  }
  // One failure decides nothing; only the last candidate to finish reports that none answered.
  // With three failures the text gives the number 3 and the latest error.
  if (race->counted == race->candidates) {
    if (!race->errors.empty()) {
      std::string last = sanitizeUserFacingError(race->errors.back());
      last_host_error_ = race->errors.size() == 1
                             ? last
                             : "已尝试 " + std::to_string(race->candidates) + " 个地址均失败，最近：" + last;
    }
    race->decided.Complete(std::nullopt);
  }
}

ui::Task<std::optional<std::string>> ConfigService::FirstAvailableHostUrl(RemoteConfig config,
                                                                          std::set<std::string> exclude) {
  if (config.hosts.empty()) co_return std::nullopt;
  auto race = std::make_shared<HostRace>();
  race->generation = generation_;
  std::set<std::string> excluded;
  // Excluded URLs and configured entries are both made canonical, so different spellings of one
  // address match.
  for (const auto& url : exclude) excluded.insert(canonicalApiBaseUrl(url, config));
  std::vector<std::string> candidates;
  for (const auto& entry : config.hosts) {
    if (ui::Trim(entry).empty() || excluded.contains(canonicalHostEntry(entry, config))) continue;
    candidates.push_back(entry);
  }
  // With no checks to start, nothing would ever complete decided.
  if (candidates.empty()) co_return std::nullopt;
  race->candidates = candidates.size();
  auto decided = race->decided.future();
  for (auto& entry : candidates) scope_.Spawn(RunHostCheck(race, std::move(entry), config));
  co_return co_await std::move(decided);
}

ui::Task<std::optional<std::string>> ConfigService::findAvailableHost(bool forceProbe,
                                                                      std::vector<std::string> excludeUrls) {
  try {
    co_return co_await FindAvailableHostImpl(forceProbe, std::move(excludeUrls));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

ui::Task<std::optional<std::string>> ConfigService::FindAvailableHostImpl(bool forceProbe,
                                                                          std::vector<std::string> excludeUrls) {
  if (!current_) {
    co_await loadCachedRemoteConfig();
    if (!current_) (void)co_await fetchConfig(false);
  }
  if (!current_ || current_->hosts.empty()) co_return std::nullopt;
  // A copy, because current_ may be replaced or reset during the awaits below.
  RemoteConfig config = *current_;
  std::set<std::string> excluded;
  for (const auto& url : excludeUrls) excluded.insert(canonicalApiBaseUrl(url, config));
  if (!forceProbe) {
    std::optional<std::string> candidate = available_host_;
    // With no host remembered, the address the panel client already uses is tried before the whole
    // list.
    if (!candidate) {
      auto base = panel_.apiBaseUrl();
      if (base && !ui::Trim(*base).empty()) candidate = base;
    }
    if (candidate) candidate = canonicalApiBaseUrl(*candidate, config);
    if (candidate && !excluded.contains(*candidate)) {
      // A recent validation is accepted without a request.
      if (ValidationFresh(*candidate)) {
        panel_.updateBaseUrl(*candidate);
        co_return *candidate;
      }
      uint64_t generation = generation_;
      auto probe = co_await ProbeApiRoot(*candidate, config, /*quick=*/true);
      if (probe && generation == generation_) {
        ApplyHostProbeResult(*probe);
        MarkValidated(*candidate);
        panel_.updateBaseUrl(*candidate);
        co_return *candidate;
      }
      // A candidate that just failed is left out of the race below, so it is not probed twice.
      if (!probe) {
        ForgetHost();
        excluded.insert(*candidate);
      }
    }
  }
  auto host = co_await FirstAvailableHostUrl(config, excluded);
  if (!host) co_return std::nullopt;
  panel_.updateBaseUrl(*host);
  co_return host;
}

ui::Task<std::optional<std::string>> ConfigService::findNextAvailableHost(std::string failedUrl) {
  if (!current_) co_await loadCachedRemoteConfig();
  if (!current_) co_return std::nullopt;
  // Together with the forced probe this skips the remembered host, and the failed URL is excluded
  // from the race.
  ForgetHost();
  co_return co_await findAvailableHost(true, {std::move(failedUrl)});
}

ui::Task<bool> ConfigService::checkAvailability(bool forceRefresh) {
  // A caller that joins a running check gets that check's result, whatever its own forceRefresh
  // says.
  co_return co_await check_.join([this, forceRefresh] { return CheckAvailabilityImpl(forceRefresh); });
}

ui::Task<void> ConfigService::awaitAvailabilityCheckIfInFlight() {
  auto running = check_.current();
  if (!running) co_return;
  try {
    (void)co_await *running;
  } catch (const std::exception&) {
  }
}

ui::Task<bool> ConfigService::CheckAvailabilityImpl(bool forceRefresh) {
  try {
    if (!current_) co_await loadCachedRemoteConfig();
    // Empty means no fetch failed; an empty text stands for a fetch that ran out of time.
    std::optional<std::string> failure;
    if (forceRefresh || !current_) {
      if (forceRefresh) ForgetHost();
      auto fetched = co_await ui::WithTimeout(scope_.Start(fetchConfig(true)), options_.fetchWait);
      if (!fetched) {
        failure = "";
      } else if (!*fetched) {
        failure = fetched->error().Message();
      }
    } else {
      // With a configuration at hand the refresh runs in the background and the host search starts
      // at once.
      scope_.Spawn(refreshRemoteConfigSilently());
    }
    // A failed fetch ends the check only when there is no configuration; otherwise the hosts of
    // the one kept are tried.
    if (failure && !current_) {
      last_error_code_ = "CONFIG_ERROR";
      if (!last_config_error_ || last_config_error_->empty()) {
        std::string t = ui::Trim(*failure);
        last_config_error_ = t.empty() || t == AppLocalizations::of().cannotGetConfig() ? kAllSourcesFailed : t;
      }
      co_return false;
    }
    auto host = co_await findAvailableHost(forceRefresh);
    if (host) {
      // isHostReady is false while an error code is set, so success has to clear it.
      last_error_code_.reset();
      last_host_error_.reset();
      last_config_error_.reset();
      co_return true;
    }
    last_error_code_ = "API_HOST_ERROR";
    co_return false;
  } catch (const std::exception& e) {
    last_error_code_ = "UNKNOWN_ERROR";
    last_config_error_ = e.what();
    co_return false;
  }
}

// ---- synchronous state ----

void ConfigService::resetApiUrl() {
  // Raised before the requests are cancelled, so checks that resume afterwards see that they are
  // out of date.
  ++generation_;
  http_.ResetCancelToken();
  panel_.updateBaseUrl(std::nullopt);
  current_.reset();
  Publish();
  ForgetHost();
  // This and the two forget calls below let later callers start anew instead of joining work begun
  // before the reset.
  silent_.forget();
  (void)secure_.remove(kCacheKey);
  last_error_code_.reset();
  last_host_error_.reset();
  last_config_error_.reset();
  comm_config_.reset();
  comm_from_ppanel_ = false;
  site_data_.reset();
  ++settings_writes_;
  panel_kind_flag_ = false;
  (void)prefs_.setBool(kPanelKindKey, false);
  fetch_.forget();
  fetch_forced_ = false;
  check_.forget();
  proxy_.disable();
}

bool ConfigService::isHostReady() const {
  auto base = panel_.apiBaseUrl();
  if (!base || base->empty() || last_error_code_) return false;
  // Without a configuration the base URL cannot be made canonical, so a recent validation of any
  // host is accepted.
  if (!current_) return validated_host_ && options_.now() - validated_at_ < kValidationFresh;
  return ValidationFresh(canonicalApiBaseUrl(*base, *current_));
}

bool ConfigService::apiUsesDaviveRoutes() const { return current_ && current_->panelKind() == PanelKind::ppanel; }

// Restores the flag saved by an earlier run for use before a configuration is loaded;
// apiUsesDaviveRoutes looks only at the current configuration.
void ConfigService::loadCachedOssPanelKind() { panel_kind_flag_ = prefs_.getBool(kPanelKindKey).value_or(false); }

void ConfigService::cacheCommConfig(ui::Json config, bool fromPpanel) {
  comm_config_ = std::move(config);
  comm_from_ppanel_ = fromPpanel;
  // Keeps probes already under way from overwriting the settings just stored.
  ++settings_writes_;
}

void ConfigService::cacheDaviveSiteData(ui::Json data) {
  site_data_ = std::move(data);
  ++settings_writes_;
}

}  // namespace zelk::app
