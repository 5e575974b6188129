#include "app/panel/embedded_proxy_service.h"

#include "app/common/print/print.h"
#include "app/configcrypt/config_writer.h"
#include "app/realprofile/yaml_writer.h"

namespace zelk::app {
namespace {

constexpr const char* kGroup = "EMBEDDED";

}  // namespace

EmbeddedProxyService::EmbeddedProxyService(CoreController& core, Options options)
    : core_(core), options_(std::move(options)) {
  http_.SetValidateStatus([](int64_t) { return true; });
}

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

std::optional<ui::Json> EmbeddedProxyService::EmbeddedDocument(const RemoteConfig& config) const {
  if (!config.proxies.is_array() || config.proxies.empty()) return std::nullopt;
  ui::Json names = ui::Json::array();
  for (const auto& p : config.proxies) {
    if (p.is_object() && p.contains("name") && p["name"].is_string()) names.push_back(p["name"]);
  }
  if (names.empty()) return std::nullopt;
  return ui::Json{{"mixed-port", options_.port},
                  {"allow-lan", false},
                  {"mode", "rule"},
                  {"log-level", "warning"},
                  {"proxies", config.proxies},
                  {"proxy-groups", ui::Json::array({{{"name", kGroup}, {"type", "select"}, {"proxies", names}}})},
                  {"rules", ui::Json::array({std::string("MATCH,") + kGroup})}};
}

ui::Task<bool> EmbeddedProxyService::enableFromRemoteConfig(std::string testUrl) {
  auto config = options_.remoteConfig ? options_.remoteConfig() : std::nullopt;
  if (!config) co_return false;
  co_return co_await enableFromRemoteConfig(std::move(testUrl), std::move(*config));
}

ui::Task<bool> EmbeddedProxyService::enableFromRemoteConfig(std::string testUrl, RemoteConfig config) {
  auto document = EmbeddedDocument(config);
  if (!document) co_return false;
  std::string yaml = co_await encodeYamlTask(std::move(*document));
  auto written = co_await writeEncryptedConfigFile(options_.homeDir + "/config.yaml", std::move(yaml));
  auto fail = [](const std::string& why) {
    ui::commonPrint().log("embedded proxy not started: " + why, ui::PrintLevel::warning);
    return false;
  };
  if (!written) co_return fail(written.error().Text());
  auto setup = co_await core_.setupConfigRaw({{}, testUrl});
  if (!setup) co_return fail(setup.error().Text());
  if (!setup->empty()) co_return fail(*setup);
  // The listeners exist only while listening is on, which the local proxy may not have asked.
  auto listening = co_await core_.startListener();
  if (!listening || !*listening) co_return fail("the core did not start its listeners");
  HttpRequest probe;
  probe.url = testUrl;
  probe.proxy = "PROXY localhost:" + std::to_string(options_.port);
  probe.timeLimit = options_.testLimit;
  auto tested = co_await http_.send(std::move(probe));
  if (!tested) co_return fail("test of " + testUrl + ": " + tested.error().Text());
  enabled_ = true;
  co_return true;
}

}  // namespace zelk::app
