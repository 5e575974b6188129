/*
 * Turns a list of fallback proxies into a local port that works, and answers for each URL which
 * proxy a request takes. The enabling calls meet in Enable, which filters the list, has
 * ensureProxyRuntime write and apply a configuration, measures the delays and selects a proxy.
 * enabled_ is set only after that selection, and findProxy reads it. last_applied_proxies_ and the
 * global lastConfigMd5 together decide whether the set-up can be skipped. The shared flags have no
 * lock, because the coroutines interleave only where they suspend on the main loop.
 */
#include "app/panel/embedded_proxy_service.h"

#include <set>

#include "app/common/print/print.h"
#include "app/configcrypt/config_writer.h"
#include "app/http/proxy_rule.h"
#include "app/realprofile/yaml_writer.h"
#include "app/state/global_state.h"

namespace zelk::app {
namespace {

std::string TextOf(const ui::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

void Warn(const std::string& text) { ui::commonPrint().log(text, ui::PrintLevel::warning); }

}  // namespace

// The core is kept by reference, so it must outlive the service and its running tasks.
EmbeddedProxyService::EmbeddedProxyService(CoreController& core, Options options)
    : core_(core), options_(std::move(options)) {}

// The order of the tests decides: the literal loopback address goes direct even while enabled, and
// the embedded port wins over the user's running proxy. Only the address is compared, so
// "localhost" is still sent through the proxy. The reader is not called before attached() has
// answered true.
std::string EmbeddedProxyService::findProxy(const std::string& url) {
  try {
    if (UrlHost(url) == "127.0.0.1") return "DIRECT";
    if (enabled_) return "PROXY localhost:" + std::to_string(options_.port);
    if (!options_.attached || !options_.attached() || !options_.reader) return "DIRECT";
    ProxyRuleState state = options_.reader();
    if (state.isStart && !state.suspend) return "PROXY localhost:" + std::to_string(state.mixedPort);
  } catch (...) {
  }
  return "DIRECT";
}

// Unlike findProxy this ignores suspend: a started but suspended proxy still counts as running, so
// its configuration is not overwritten. A reader that throws counts as not running.
bool EmbeddedProxyService::isMainProxyRunning() const {
  try {
    return options_.attached && options_.attached() && options_.reader && options_.reader().isStart;
  } catch (...) {
    return false;
  }
}

ui::Json EmbeddedProxyService::normalizeProxies(const ui::Json& proxies) {
  ui::Json kept = ui::Json::array();
  if (!proxies.is_array()) return kept;
  std::set<std::string> names;
  for (const auto& entry : proxies) {
    if (!entry.is_object()) continue;
    const std::string name = TextOf(entry.value("name", ui::Json()));
    const std::string type = TextOf(entry.value("type", ui::Json()));
    // The name is inserted last, so an entry dropped for its empty type does not reserve its name
    // for a later one. A name of 7 becomes "7" and collides with a text "7".
    if (name.empty() || type.empty() || !names.insert(name).second) continue;
    ui::Json normalised = entry;
    normalised["name"] = name;
    normalised["type"] = type;
    kept.push_back(std::move(normalised));
  }
  return kept;
}

// Needs normalised entries, since every one is read for its "name". The group lists the names in
// the order of the proxies, and the single rule sends everything to that group.
ui::Json EmbeddedProxyService::EmbeddedDocument(const ui::Json& proxies) const {
  ui::Json names = ui::Json::array();
  for (const auto& p : proxies) names.push_back(p["name"]);
  return ui::Json{{"mixed-port", options_.port},
                  {"allow-lan", false},
                  {"mode", "global"},
                  {"log-level", "silent"},
                  {"ipv6", true},
                  {"tcp-concurrent", true},
                  {"unified-delay", true},
                  {"external-controller", ""},
                  {"proxies", proxies},
                  {"proxy-groups", ui::Json::array({{{"name", kGroup}, {"type", "select"}, {"proxies", names}}})},
                  {"rules", ui::Json::array({std::string("MATCH,") + kGroup})}};
}

std::string EmbeddedProxyService::ResolvedTestUrl(const std::string& remoteTestUrl) const {
  return options_.resolveTestUrl ? options_.resolveTestUrl(remoteTestUrl) : remoteTestUrl;
}

// A failed fetch returns before Enable, so a proxy enabled earlier stays enabled.
ui::Task<bool> EmbeddedProxyService::enableFromRemoteConfig(std::string testUrl) {
  std::optional<RemoteConfig> config = options_.remoteConfig ? options_.remoteConfig() : std::nullopt;
  if (!config) {
    if (!options_.fetchConfig) co_return false;
    auto fetched = co_await options_.fetchConfig();
    if (!fetched) co_return false;
    config = std::move(*fetched);
  }
  co_return co_await enableFromRemoteConfig(std::move(testUrl), std::move(*config));
}

ui::Task<bool> EmbeddedProxyService::enableFromRemoteConfig(std::string testUrl, RemoteConfig config) {
  co_return co_await Enable(std::move(config.proxies), std::move(testUrl), std::move(config.testUrl));
}

ui::Task<bool> EmbeddedProxyService::enableWithProxies(ui::Json proxies, std::string testUrl) {
  // Only the test URL is taken from the loaded configuration, and nothing is fetched for it.
  // Without one the empty text goes to ResolvedTestUrl.
  std::optional<RemoteConfig> loaded = options_.remoteConfig ? options_.remoteConfig() : std::nullopt;
  co_return co_await Enable(std::move(proxies), std::move(testUrl), loaded ? loaded->testUrl : std::string());
}

ui::Task<bool> EmbeddedProxyService::Enable(ui::Json proxies, std::string preferredTestUrl, std::string remoteTestUrl) {
  ui::Json kept = normalizeProxies(proxies);
  // Nothing usable: the kernel is left alone and an earlier state stays.
  if (kept.empty()) co_return false;
  std::vector<std::string> names;
  for (const auto& p : kept) names.push_back(p["name"].get<std::string>());
  const std::string coreTestUrl = ResolvedTestUrl(remoteTestUrl);
  // Shared by the error result and the exception handler. It does not suspend, which matters
  // because co_await is not allowed inside a catch block.
  auto failed = [this](const std::string& why) {
    Warn("Enable embedded proxy failed: " + why);
    disable();
    return false;
  };
  try {
    if (auto runtime = co_await ensureProxyRuntime(std::move(kept), names, coreTestUrl); !runtime) {
      co_return failed(runtime.error().Message());
    }
    std::vector<std::string> testUrls;
    if (!preferredTestUrl.empty()) testUrls.push_back(preferredTestUrl);
    // The core's URL comes second, as the fallback for when no proxy reaches the preferred one.
    testUrls.push_back(coreTestUrl);
    std::optional<std::string> chosen = co_await selectAvailableProxy(names, std::move(testUrls));
    if (!chosen) {
      // The core may have lost them (a new core process): the next attempt applies them again.
      last_applied_proxies_.reset();
      disable();
      co_return false;
    }
    auto selected = co_await core_.changeProxy({kGroup, *chosen});
    // The core answers with a text: empty means selected, anything else is its reason for
    // refusing.
    if (!selected || !selected->empty()) {
      Warn("Embedded proxy select failed: " + (selected ? *selected : selected.error().Message()));
      disable();
      co_return false;
    }
    enabled_ = true;
    ui::commonPrint().log("Embedded proxy enabled: " + *chosen);
    co_return true;
  } catch (const std::exception& e) {
    co_return failed(e.what());
  }
}

ui::Task<ui::Result<void>> EmbeddedProxyService::ensureProxyRuntime(ui::Json proxies, std::vector<std::string> names,
                                                                    std::string coreTestUrl) {
  // The user's kernel keeps its configuration; its proxies of the same names are tested.
  if (isMainProxyRunning()) {
    ui::commonPrint().log("Skip embedded proxy runtime setup while main proxy is running");
    co_return ui::Result<void>{};
  }
  while (setup_in_progress_) co_await ui::Delay(options_.setupPoll);
  // Taken before the proxies are moved away below. The comparison is on the exact text, so the
  // same proxies in another order count as a new list.
  const std::string text = proxies.dump();
  // A profile applied since (it leaves its checksum) replaced the embedded configuration.
  if (last_applied_proxies_ == text && !globalState().lastConfigMd5) co_return co_await StartListening();
  // Nothing suspends between the end of the wait above and this line, so two waiting calls cannot
  // both get past it. Each way out below must clear the flag, or later calls would poll forever.
  setup_in_progress_ = true;
  ui::Result<void> applied = ui::Fail(ui::Error::State("the embedded proxy set-up stopped"));
  try {
    // A core that has not been initialised refuses every configuration.
    applied = options_.ensureCoreReady ? co_await options_.ensureCoreReady() : ui::Result<void>{};
    if (applied) applied = co_await WriteAndApply(std::move(proxies), std::move(names), std::move(coreTestUrl));
  } catch (...) {
    setup_in_progress_ = false;
    throw;
  }
  setup_in_progress_ = false;
  if (applied) last_applied_proxies_ = text;
  co_return applied;
}

ui::Task<ui::Result<void>> EmbeddedProxyService::WriteAndApply(ui::Json proxies, std::vector<std::string> names,
                                                               std::string coreTestUrl) {
  // The set-up call below carries only the selection and the test URL, not the proxies, so the
  // file has to be written first.
  std::string yaml = co_await encodeYamlTask(EmbeddedDocument(proxies));
  auto written = co_await writeEncryptedConfigFile(options_.homeDir + "/config.yaml", std::move(yaml));
  if (!written) co_return ui::Fail(written.error());
  // The file of the main profile is gone: its next apply writes and applies it again.
  globalState().lastConfigMd5.reset();
  // The first name is only a starting selection, replaced once the delays are known. names.front()
  // relies on Enable having turned away an empty list. A non-empty answer is the core's error
  // text.
  auto setup = co_await core_.setupConfigRaw({{{kGroup, names.front()}}, coreTestUrl});
  if (!setup) co_return ui::Fail(setup.error());
  if (!setup->empty()) co_return ui::Fail(ui::Error::State(*setup));
  co_return co_await StartListening();
}

ui::Task<ui::Result<void>> EmbeddedProxyService::StartListening() {
  auto listening = co_await core_.startListener();
  if (!listening) co_return ui::Fail(listening.error());
  // Whatever else holds the port (another program, another instance) would otherwise be sent
  // the panel's requests, the typed password among them.
  if (!*listening) {
    co_return ui::Fail(ui::Error::State("the core could not listen on port " + std::to_string(options_.port)));
  }
  co_return ui::Result<void>{};
}

// Tests one proxy at a time, URL by URL, and returns the fastest for the first URL that any proxy
// reaches. Later URLs are then not tested.
ui::Task<std::optional<std::string>> EmbeddedProxyService::selectAvailableProxy(std::vector<std::string> names,
                                                                                std::vector<std::string> testUrls) {
  for (const std::string& url : testUrls) {
    std::optional<std::string> best;
    int64_t bestDelay = 0;
    for (const std::string& name : names) {
      auto tested = co_await core_.getDelay(url, name);
      // Three ways of having no delay: the call failed, it gave no answer, or the answer has no
      // value. Each skips just this proxy.
      if (!tested || !*tested || !(*tested)->value) continue;
      const int64_t delay = *(*tested)->value;
      if (delay < 1) continue;
      // Strictly less, so equal delays keep the earlier name. With 40, 12 and 0 the second wins,
      // as the 0 was skipped above.
      if (!best || delay < bestDelay) {
        best = name;
        bestDelay = delay;
      }
    }
    if (best) co_return best;
  }
  co_return std::nullopt;
}

}  // namespace zelk::app
