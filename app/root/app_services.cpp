/*
 * Builds the application's long-lived services and ties them together. panel_ and embedded_ are
 * constructed before service_, which is built from both, so their links back to it are lambdas
 * that look up service_ when called. The store arrives later through AttachStore; until then the
 * lambdas that read container_ fall back to defaults. Window callbacks are handed over separately
 * through SetPanelWindowLinks. Because the lambdas capture this, the object must not move once
 * constructed.
 */
#include "app/root/app_services.h"

#include "app/core/actions/core_action.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/remote_state.h"
#include "app/providers/shell_state.h"
#include "app/state/global_state.h"
#include "app/state/user_agent.h"

namespace zelk::app {

// Takes a fresh snapshot of the store on each call. The proxy counts as started whenever
// runTimeProvider holds a value, even zero.
ProxyRuleState ReadProxyRuleState(ui::store::Container& container) {
  ProxyRuleState s;
  s.isStart = container.read(runTimeProvider).has_value();
  s.suspend = container.read(suspendProvider);
  s.mixedPort = container.read(patchVortaConfigProvider).mixedPort;
  s.credentials = container.read(networkSettingProvider).authentication.credentials();
  s.allowInsecureCertificate = container.read(appSettingProvider).allowInsecureCertificate;
  return s;
}

AppServices::AppServices(CoreController& core, Preferences& prefs, SecurePreferences& secure, Options options)
    : options_(std::move(options)),
      secure_(secure),
      request_(Request::UserAgents{
          [] { return globalState().browserUserAgent(); },
          [this] {
            // Without a store a default patch is used, so a User-Agent can be formed before
            // AttachStore.
            const PatchVortaConfig patch = container_ ? container_->read(patchVortaConfigProvider) : PatchVortaConfig{};
            return globalState().ua(patch, remoteSubscriptionUa());
          },
          [this] { return resolveSubscriptionUserAgent(AppVersion(), remoteSubscriptionUa(), globalState().uaTag); }}),
      panel_(secure,
             {[this]() -> const std::optional<RemoteConfig>& { return service_->current(); },
              options_.deployment.appUpdateUrl},
             ApiService::Hooks{.browserUserAgent = [] { return globalState().browserUserAgent(); }}),
      update_lookup_(panel_,
                     AppUpdateLookup::Options{.resolvers = options_.deployment.dohResolvers,
                                              .envelope = EnvelopeKey::FromTexts(options_.deployment.remoteConfigKey,
                                                                                 options_.deployment.remoteConfigIv)}),
      embedded_(core,
                EmbeddedProxyService::Options{
                    .homeDir = options_.homeDir,
                    .reader = [this] { return container_ ? ReadProxyRuleState(*container_) : ProxyRuleState{}; },
                    .attached = [] { return globalState().attached; },
                    .remoteConfig = [this] { return service_->current(); },
                    .fetchConfig = [this] { return service_->fetchConfig(); },
                    .resolveTestUrl = [](const std::string& remote) { return resolveTestUrl(remote, std::nullopt); },
                    .ensureCoreReady = [this]() -> ui::Task<ui::Result<void>> {
                      // With no store there is no core action to ask, so this reports success and
                      // leaves the caller to go on.
                      if (!container_) co_return ui::Result<void>{};
                      co_return co_await container_->notifier(coreActionProvider).ensureConnectedAndInitialized();
                    }}) {
  // The service is created in the body because it takes panel_ and embedded_, which the
  // initialiser list has just finished. Until service_ is assigned, the lambdas above that
  // dereference it must not be called.
  ConfigServiceOptions serviceOptions = ConfigServiceOptions::FromDeployment(options_.deployment);
  serviceOptions.browserUserAgent = [] { return globalState().browserUserAgent(); };
  serviceOptions.reader = [this] { return container_ ? ReadProxyRuleState(*container_) : ProxyRuleState{}; };
  service_ = std::make_unique<ConfigService>(std::move(serviceOptions), prefs, secure, panel_, embedded_);
  // Closes the circle: the service was given panel_, and panel_ now gets the service.
  panel_.attach(*service_, embedded_);
  account_ = std::make_unique<PanelAccount>(panel_, *service_, secure, prefs);
  request_.SetIpLookupEndpoints(options_.deployment.ipLookupEndpoints);
  request_.SetUpdateSource({[this] { return update_lookup_.checkAppUpdate(); }, [this] { return AppVersion(); }});
  // Dereferences service_, so this has to stay below its creation.
  files_ =
      std::make_unique<ProfileFiles>(ProfileDocumentEnv::ForApp(options_.profilesDir, request_, *service_, secure));

  // The links hold plain pointers to objects owned here or passed in. Replacing service_ or
  // account_ later would leave panel_action_ with pointers to destroyed objects.
  PanelActionLinks links;
  links.service = service_.get();
  links.panel = &panel_;
  links.secure = &secure;
  links.account = account_.get();
  links.checkForUpdate = [this] { return request_.checkForUpdate(); };
  // Before a store is attached both settings read as false.
  links.autoCheckUpdate = [this] { return container_ && container_->read(appSettingProvider).autoCheckUpdate; };
  links.silentLaunch = [this] { return container_ && container_->read(appSettingProvider).silentLaunch; };
  panel_action_ = std::make_unique<PanelAction>(std::move(links));
}

void AppServices::AttachStore(ui::store::Container& container) {
  // Only the address is kept, so the container must outlive every later call that reads it.
  container_ = &container;
  // Installed only now, which is why this reader dereferences container_ without the null check
  // used in the constructor.
  request_.SetReader([this] { return ReadProxyRuleState(*container_); });
}

std::string AppServices::AppVersion() const { return options_.appVersion ? options_.appVersion() : ""; }

std::optional<std::string> AppServices::remoteSubscriptionUa() const {
  const auto& current = service_->current();
  // No configuration gives no value, whereas a configuration with an empty subscribeUa gives an
  // empty string; callers can tell the two apart.
  if (!current) return std::nullopt;
  return current->subscribeUa;
}

void AppServices::SetPanelWindowLinks(std::function<void()> showWindow,
                                      decltype(PanelActionLinks::discoverDialog) discoverDialog,
                                      decltype(PanelActionLinks::runDownloadFlow) runDownloadFlow) {
  // panel_action_ exists once the constructor has finished, so the window links can follow at any
  // later time.
  panel_action_->SetWindowLinks(std::move(showWindow), std::move(discoverDialog), std::move(runDownloadFlow));
}

}  // namespace zelk::app
