/*
 * Turns the one configured support string into a chat vendor, opens that vendor's page in a sheet,
 * and builds the keys, address and texts used for the chats. openCustomerService takes the string
 * held at that moment, has chooseCustomerService parse it, and either shows the refusal or hands
 * the result to a page. A choice carries a refusal exactly when its vendor is none, so testing the
 * refusal is enough before switching on the vendor. The builders work on their arguments and keep
 * no changing state between calls.
 */
#include "app/pages/account/customer_service.h"

#include <glib.h>

#include <cstdio>

#include "app/common/crypto/crypto.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/account/account_sheet.h"
#include "app/pages/account/account_text.h"
#include "app/pages/account/chat_pages.h"

namespace zelk::app::account {
namespace {

// The parts are encoded as a whole, so slashes, colons and bars from an address or email do not
// appear raw in the key. The prefix stays readable and keeps the vendors' entries apart.
std::string Key(const std::string& prefix, const std::string& parts) {
  return prefix + ui::Base64Encode(parts, ui::Base64Alphabet::urlSafe);
}

}  // namespace

std::string formatCustomerServiceTraffic(int64_t bytes) {
  char out[48];
  // 1610612736 bytes give "1.50 GB"; the cast keeps the fraction that integer division would drop.
  std::snprintf(out, sizeof out, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  return out;
}

std::string formatCustomerServiceExpiredAt(std::optional<int64_t> when) {
  if (!when) return AppLocalizations::of().noExpired();
  return formatPanelTime(*when, "%Y-%m-%d");
}

std::string buildCustomerServiceCacheKey(const std::string& url, const std::optional<std::string>& email) {
  // Visitors without an email share the entry "anonymous" for that address.
  return Key("customer_service_cache_", "salesmartly|" + url + "|" + email.value_or("anonymous"));
}

std::string crispChatStateKey(const std::string& websiteId, const std::string& email) {
  return Key("crisp_chat_state_", websiteId + "|" + email);
}

std::string chatwootConversationKey(const std::string& base, const std::string& token, const std::string& owner) {
  return Key("chatwoot_conversation_", base + "|" + token + "|" + owner);
}

std::string chatwootLocale(const std::string& locale) {
  static const std::map<std::string, std::string> kSent{{"zh_CN", "zh_CN"}, {"zh_TW", "zh_TW"}, {"zh", "zh_CN"},
                                                        {"en", "en"},       {"ja", "ja"},       {"ko", "ko"},
                                                        {"ru", "ru"},       {"vi", "vi"}};
  // An empty locale counts as English. Dashes become underscores below so that both spellings meet
  // the same entries.
  std::string l = locale.empty() ? "en" : locale;
  for (char& c : l) {
    if (c == '-') c = '_';
  }
  // The full tag is tried before its language alone: "zh-TW" has become "zh_TW" and is found at
  // once, "ja_JP" falls back to "ja", and "pt_BR" matches neither and ends as "en".
  if (auto it = kSent.find(l); it != kSent.end()) return it->second;
  if (auto it = kSent.find(l.substr(0, l.find('_'))); it != kSent.end()) return it->second;
  return "en";
}

std::string chatwootWidgetUrl(const std::string& base, const std::string& token, const std::string& locale,
                              const std::optional<std::string>& conversation) {
  auto escape = [](const std::string& v) {
    // GLib returns memory the caller must free, so the text is copied before g_free. No reserved
    // characters are allowed through: an "&" in a token becomes "%26" and cannot start another
    // parameter.
    char* e = g_uri_escape_string(v.c_str(), nullptr, FALSE);
    std::string out = e;
    g_free(e);
    return out;
  };
  std::string url = base + "/widget?website_token=" + escape(token) + "&locale=" + escape(locale);
  if (conversation) url += "&cw_conversation=" + escape(*conversation);
  return url;
}

std::map<std::string, std::string> crispVisitorData(const std::optional<SubscribeInfo>& s,
                                                    const std::string& appVersion) {
  std::map<std::string, std::string> data{{"platform", "Linux"}, {"app_version", appVersion}};
  if (!s) return data;
  char percent[48];
  std::snprintf(percent, sizeof percent, "%.2f%%", s->usagePercentage());
  data["plan_name"] = s->plan.name;
  data["plan_id"] = std::to_string(s->plan.id);
  data["expired_at"] = formatCustomerServiceExpiredAt(s->expiredAt);
  data["transfer_enable"] = formatCustomerServiceTraffic(s->transferEnable);
  data["used_traffic"] = formatCustomerServiceTraffic(s->u + s->d);
  data["remaining_traffic"] = formatCustomerServiceTraffic(s->transferEnable - (s->u + s->d));
  data["usage_percentage"] = percent;
  if (s->resetDay) data["reset_day"] = std::to_string(*s->resetDay);
  return data;
}

ChatChoice chooseCustomerService(const std::string& crisp) {
  const auto& l = AppLocalizations::of();
  if (crisp.empty()) return {.refusal = l.onlineCustomerServiceDesc()};
  // Prefixes are matched in lower case, but the parts are cut from the original string, so a token
  // keeps its capitals.
  const std::string lower = ui::Lower(crisp);
  if (lower.starts_with("chatwoot://")) {
    const std::string rest = crisp.substr(11);
    // A value with its own scheme keeps it: the host ends at the first slash after it.
    const size_t schemeEnd = ui::Lower(rest).starts_with("http://")    ? 7
                             : ui::Lower(rest).starts_with("https://") ? 8
                                                                       : 0;
    const size_t slash = rest.find('/', schemeEnd);
    if (slash == std::string::npos || slash == schemeEnd) return {.refusal = l.chatwootConfigFormatError()};
    const std::string host = rest.substr(0, slash);
    return {
        .vendor = ChatVendor::chatwoot, .base = schemeEnd ? host : "https://" + host, .token = rest.substr(slash + 1)};
  }
  if (lower.starts_with("salesmartly://")) {
    const std::string address = crisp.substr(14);
    if (address.empty()) return {.refusal = l.salesmartlyConfigFormatError()};
    return {.vendor = ChatVendor::salesmartly, .address = address};
  }
  // A value without a known prefix is taken as a Crisp website id; blanks alone count as not
  // configured.
  const std::string id = ui::Trim(crisp);
  if (id.empty()) return {.refusal = l.onlineCustomerServiceDesc()};
  return {.vendor = ChatVendor::crisp, .crispId = id};
}

void openCustomerService(Gtk::Widget& context, std::optional<UserInfo> user, std::optional<SubscribeInfo> subscribe,
                         CustomerServiceLinks links) {
  // Only the held value is read here; fetchCrisp travels on to the page inside links. A missing
  // heldCrisp gives an empty string, which is refused.
  const ChatChoice choice = chooseCustomerService(links.heldCrisp ? links.heldCrisp() : "");
  if (choice.refusal) {
    if (links.showMessage) links.showMessage(*choice.refusal);
    return;
  }
  (void)openSheetPage(
      context, AppLocalizations::of().onlineCustomerService(), 450, [choice, user, subscribe, links]() -> SheetPage {
        // The builder holds copies of the choice and the caller's data, so it does not depend on
        // this function's arguments still existing. The secure pointer in links is copied as a
        // pointer: its target must outlive the pages that use it.
        Gtk::Widget* page = nullptr;
        switch (choice.vendor) {
          case ChatVendor::chatwoot:
            page = Gtk::make_managed<ChatwootCustomerServicePage>(choice.base, choice.token, user, links);
            break;
          case ChatVendor::salesmartly:
            page = Gtk::make_managed<SalesmartlyCustomerServicePage>(choice.address, user, links);
            break;
          default:
            // Reached for Crisp, since a vendor of none has already returned with its refusal.
            // This page gets links and not the parsed id.
            page = Gtk::make_managed<CustomerServicePage>(user, subscribe, links);
            break;
        }
        return SheetPage{.page = page};
      });
}

}  // namespace zelk::app::account
