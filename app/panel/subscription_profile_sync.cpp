/*
 * Brings the panel's subscription into the local profile. An import asks the panel for the link,
 * builds an ordered list of candidate links, downloads them one after another until one succeeds,
 * then hands the result over to be stored and applied. When that fails,
 * importOrUpdateNodesWithFallback either accepts the groups the core already has, after a timeout,
 * or tries again from the stored link. Time limits nest: each download has its own, and the whole
 * import has one around it. The timeout errors are recognised later by their text.
 */
#include "app/panel/subscription_profile_sync.h"

#include "app/common/panel_urls/panel_urls.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_subscribe.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app {
namespace {

// Both import paths stamp this id on the downloaded record before it is stored, whatever id the
// download returned.
constexpr int64_t kSubscriptionProfileId = 999999;

ui::Error SyncError(std::string text) { return ui::Error::State(std::move(text)); }

// The lower-case host without user info or port, for comparing links and for log lines. Text
// without "://" gives "", which callers treat as no host.
std::string HostOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string rest = url.substr(scheme + 3);
  // The authority is cut off first, so an "@" or ":" in the path or query cannot be mistaken for
  // user info or a port.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 host contains colons, so it returns before the port cut below. Without a
  // closing bracket, npos + 1 wraps to 0 and the result is empty.
  if (!authority.empty() && authority[0] == '[') return authority.substr(0, authority.find(']') + 1);
  return ui::Lower(authority.substr(0, authority.find(':')));
}

// Puts a time limit on a task and folds the timeout into the task's own result type.
// importOrUpdateNodesWithFallback searches error texts for "TimeoutException", so that word has to
// stay in the message.
template <class T>
ui::Task<ui::Result<T>> Within(ui::Task<ui::Result<T>> task, ui::Duration limit, ui::TaskScope& scope) {
  auto done = co_await ui::WithTimeout(scope.Start(std::move(task)), limit);
  if (!done)
    co_return ui::Fail(
        ui::Error::Timeout("TimeoutException after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s"));
  co_return std::move(*done);
}

}  // namespace

SubscriptionProfileSync::SubscriptionProfileSync(ApiService& api, PanelSession& session, ApiSubscribe& subscribe,
                                                 DaviveHttp& davive, SubscriptionSyncLinks links)
    : api_(api), session_(session), subscribe_(subscribe), davive_(davive), links_(std::move(links)) {}

// A missing link and a missing record both give the default profile; callers tell it by its empty
// URL.
Profile SubscriptionProfileSync::readSubscriptionProfile() const {
  if (links_.storedSubscriptionProfile) {
    if (auto p = links_.storedSubscriptionProfile()) return *p;
  }
  Profile p;
  p.id = kSubscriptionProfileId;
  p.autoUpdateDuration = std::chrono::seconds(86400);
  p.autoUpdate = true;
  return p;
}

std::vector<std::string> SubscriptionProfileSync::candidateSubscribeUrls(const std::vector<std::string>& alternates,
                                                                         const std::string& primary,
                                                                         const std::optional<std::string>& saved) {
  std::vector<std::string> out;
  auto add = [&](const std::string& u) {
    std::string t = ui::Trim(u);
    if (t.empty()) return;
    for (const auto& e : out) {
      if (e == t) return;
    }
    out.push_back(t);
  };
  // The order of these calls is the order in which links are tried. Primary "a", alternates "b"
  // and "a", and saved " b " give "a", "b".
  add(primary);
  for (const auto& a : alternates) add(a);
  if (saved) add(*saved);
  return out;
}

std::vector<std::string> SubscriptionProfileSync::daviveSubscribeUrlAlternates(const std::string& url) const {
  ConfigService* config = api_.hooks().config;
  std::string base = ui::Trim(api_.apiBaseUrl().value_or(""));
  // Each condition guards a dereference or an input needed below; if one is missing there are
  // simply no alternates.
  if (!config || !config->current() || config->current()->panelKind() != PanelKind::ppanel ||
      !davive_.lastUserSubscribeRow() || base.empty()) {
    return {};
  }
  auto hosts = ui::ossApiHostsForSubscribe(config->current()->hosts, api_.apiBaseUrl());
  auto all = davive::resolveSubscribeUrlCandidates(normalizeDaviveApiBase(base), hosts, *davive_.lastUserSubscribeRow(),
                                                   config->cachedSiteData());
  std::vector<std::string> out;
  std::string given = ui::Trim(url);
  for (auto& c : all) {
    // The given link is left out because candidateSubscribeUrls puts it first itself.
    if (ui::Trim(c) != given) out.push_back(std::move(c));
  }
  return out;
}

bool SubscriptionProfileSync::shouldTryApiDomainSubscribeFallback(const std::string& url) const {
  ConfigService* config = api_.hooks().config;
  // For ppanel, other links come from daviveSubscribeUrlAlternates instead of a swapped domain.
  if (config && config->current() && config->current()->panelKind() == PanelKind::ppanel) return false;
  std::string u = ui::Trim(url);
  std::string base = ui::Trim(api_.apiBaseUrl().value_or(""));
  if (u.empty() || base.empty()) return false;
  // HostOf finds no host without a scheme, so a bare base would otherwise switch the fallback off.
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "https://" + base;
  std::string a = HostOf(u), b = HostOf(base);
  // Ports are not compared: the same host on another port counts as the same domain and gets no
  // second attempt.
  return !a.empty() && !b.empty() && a != b;
}

ui::Task<ui::Result<Profile>> SubscriptionProfileSync::DownloadWithin(Profile profile) {
  if (!links_.download) co_return ui::Fail(SyncError(AppLocalizations::of().cannotGetConfigError()));
  ui::TaskScope scope;
  // The limit covers a single attempt. With the defaults, two downloads that each run into their
  // 40 s leave at most 10 s of the 90 s import limit for everything else.
  auto r = co_await ui::WithTimeout(scope.Start(links_.download(std::move(profile))), links_.downloadLimit);
  if (!r) co_return ui::Fail(ui::Error::Timeout("TimeoutException: the download took longer than its limit"));
  co_return std::move(*r);
}

ui::Task<ui::Result<Profile>> SubscriptionProfileSync::fetchProfileYaml(std::string url, Profile templ) {
  templ.url = url;
  // Passes a copy, so templ is still whole for the second attempt.
  auto first = co_await DownloadWithin(templ);
  if (first) co_return first;
  if (shouldTryApiDomainSubscribeFallback(url)) {
    std::string moved = ui::replaceSubscribeUrlDomain(url, api_.apiBaseUrl());
    // An empty or unchanged link offers nothing new, so the first error is returned. Once the
    // second download runs, its result replaces the first, errors included.
    if (!moved.empty() && moved != url) {
      ui::commonPrint().log("订阅 URL 拉取失败，尝试 API 域回退: " + HostOf(url) + " -> " + HostOf(moved));
      templ.url = moved;
      co_return co_await DownloadWithin(templ);
    }
  }
  co_return first;
}

ui::Task<ui::Result<std::optional<Profile>>> SubscriptionProfileSync::tryFetchProfileYamlForSubscribe(
    std::string url, Profile templ, std::optional<std::string> savedUrl) {
  auto candidates = candidateSubscribeUrls(daviveSubscribeUrlAlternates(url), url, savedUrl);
  // An empty optional is not an error, so the callers choose their own message for it.
  if (candidates.empty()) co_return std::optional<Profile>();
  std::optional<ui::Error> last;
  std::string primary = ui::Trim(url);
  for (const auto& c : candidates) {
    // Candidates are already trimmed, hence the comparison with the trimmed primary.
    if (c != primary) ui::commonPrint().log("[订阅] 尝试备用订阅 URL");
    // Each candidate starts from an untouched copy of templ and may cost two downloads when the
    // API domain is tried as well.
    auto r = co_await fetchProfileYaml(c, templ);
    if (r) co_return std::optional<Profile>(std::move(*r));
    // The link carries the subscription token: only its host goes to the log.
    ui::commonPrint().log(
        "[订阅] 拉取节点配置失败 url=" + HostOf(c) + ": " + r.error().Text() + "\n" + r.error().StackTrace(),
        ui::PrintLevel::warning);
    last = std::move(r.error());
  }
  ui::commonPrint().log(
      "[订阅] 全部候选订阅 URL 均失败（共 " + std::to_string(candidates.size()) + " 个）: " + last->Text(),
      ui::PrintLevel::warning);
  // last is set here: the list was not empty, and each candidate that did not return stored its
  // error.
  co_return ui::Fail(std::move(*last));
}

ui::Task<ui::Result<Profile>> SubscriptionProfileSync::ImportSteps() {
  const auto& l10n = AppLocalizations::of();
  if (!api_.token()) co_return ui::Fail(SyncError(l10n.notLoggedInCannotGetSubscribe()));
  co_await session_.prepareSubscribeSession();
  ui::TaskScope scope;
  // The second argument says the session is prepared, which the call above has just done.
  auto info = co_await Within(subscribe_.fetchSubscribeInfoResolvingUrl(true, true), links_.subscribeLimit, scope);
  if (!info) co_return ui::Fail(std::move(info.error()));
  std::string url = ui::Trim(info->data.subscribeUrl.value_or(""));
  if (url.empty()) co_return ui::Fail(SyncError(l10n.noFoundSubscription()));
  Profile stored = readSubscriptionProfile();
  std::optional<std::string> saved;
  // With no stored link, the panel's link fills the profile. Otherwise the stored one becomes the
  // last candidate, so an older link is still tried when the new one fails.
  if (stored.url.empty()) {
    stored.url = url;
  } else {
    saved = stored.url;
  }
  auto fetched = co_await tryFetchProfileYamlForSubscribe(url, stored, saved);
  if (!fetched) co_return ui::Fail(std::move(fetched.error()));
  if (!*fetched) co_return ui::Fail(SyncError(l10n.cannotGetConfigError()));
  Profile profile = std::move(**fetched);
  profile.id = kSubscriptionProfileId;
  if (links_.persistAndApply) {
    // Runs within the import limit too, and a failure to apply fails the import and leads into the
    // fallback.
    auto applied = co_await links_.persistAndApply(profile);
    if (!applied) co_return ui::Fail(std::move(applied.error()));
  }
  co_return profile;
}

ui::Task<ui::Result<Profile>> SubscriptionProfileSync::importOrUpdateNodes() {
  ui::TaskScope scope;
  co_return co_await Within(ImportSteps(), links_.importLimit, scope);
}

ui::Task<ui::Result<SubscriptionSyncOutcome>> SubscriptionProfileSync::importOrUpdateNodesWithFallback() {
  const auto& l10n = AppLocalizations::of();
  auto imported = co_await importOrUpdateNodes();
  if (imported) co_return SubscriptionSyncOutcome{std::nullopt, std::move(*imported), false};
  // Refers into imported, which therefore must not be moved from while the messages below still
  // use it.
  const ui::Error& failure = imported.error();
  // Checked before the fallbacks, so a lost session reaches the caller as an error and is not
  // covered up by a local update.
  if (isSessionInvalidApiError(failure)) co_return ui::Fail(failure);
  std::string text = failure.Text();
  // Timeouts are recognised by wording alone: "TimeoutException" comes from the limits in this
  // class, the other text from applying the configuration.
  if (text.find("setupConfig timeout") != std::string::npos || text.find("TimeoutException") != std::string::npos) {
    // If the core has groups after a reload, the timeout counts as a success with the stored
    // profile, and nothing is downloaded again.
    if (links_.reloadGroupsHasAny && co_await links_.reloadGroupsHasAny()) {
      co_return SubscriptionSyncOutcome{std::nullopt, readSubscriptionProfile(), true};
    }
    std::string detail = text.find("setupConfig timeout") != std::string::npos
                             ? "核心应用配置超时（虚拟网卡重载较慢或卡住），请稍后重试或先关闭虚拟网卡再更新"
                             : failure.Message();
    co_return SubscriptionSyncOutcome{l10n.getSubscribeInfoFailedWithError(detail), std::nullopt, false};
  }
  Profile stored = readSubscriptionProfile();
  if (stored.url.empty())
    co_return SubscriptionSyncOutcome{l10n.updateProfileFailed(failure.Message()), std::nullopt, false};
  ui::commonPrint().log("获取订阅信息失败，尝试使用本地配置更新: " + HostOf(stored.url));
  // The stored link is passed as both primary and saved; removing duplicates leaves it once, plus
  // any ppanel alternates. This retry runs outside importLimit, with only the limit on each
  // download.
  auto local = co_await tryFetchProfileYamlForSubscribe(stored.url, stored, stored.url);
  if (!local) {
    co_return SubscriptionSyncOutcome{
        l10n.getSubscribeFailedWithLocalUpdateFailed(failure.Message(), local.error().Message()), std::nullopt, false};
  }
  if (!*local) co_return SubscriptionSyncOutcome{l10n.updateProfileFailed(failure.Message()), std::nullopt, false};
  Profile profile = std::move(**local);
  profile.id = kSubscriptionProfileId;
  if (links_.persistAndApply) {
    auto applied = co_await links_.persistAndApply(profile);
    if (!applied)
      co_return SubscriptionSyncOutcome{l10n.updateProfileFailed(applied.error().Message()), std::nullopt, false};
  }
  // true marks that the nodes came by way of the stored link and not through a fresh answer from
  // the panel.
  co_return SubscriptionSyncOutcome{std::nullopt, std::move(profile), true};
}

}  // namespace zelk::app
