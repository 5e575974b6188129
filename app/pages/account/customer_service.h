// Live chat with the service's support staff through the vendor its remote configuration
// names in "crisp": Crisp (a website id), Chatwoot ("chatwoot://" host "/" website token) or
// Salesmartly ("salesmartly://" and the chat page's address). The launcher picks the vendor
// and opens its page in a sheet titled "Online customer service"; each page shows the vendor's
// page in a web view and keeps its per-user entry in the secure preferences. Also the texts
// and keys the three pages share.
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/panel/panel_records.h"

namespace zelk::app {
class SecurePreferences;
}

namespace zelk::app::account {

// Bytes ÷ 2^30 with two decimals and " GB".
std::string formatCustomerServiceTraffic(int64_t bytes);
// "Infinite" without an end, else the local date (2025-03-07).
std::string formatCustomerServiceExpiredAt(std::optional<int64_t> when);
// The per-user cache keys of the three vendors (base64url of their parts, padded).
std::string buildCustomerServiceCacheKey(const std::string& url, const std::optional<std::string>& email);
std::string crispChatStateKey(const std::string& websiteId, const std::string& email);
std::string chatwootConversationKey(const std::string& base, const std::string& token, const std::string& owner);
// The UI locale as Chatwoot takes it ("zh_Hant_TW" is "zh_CN", an unknown one "en").
std::string chatwootLocale(const std::string& locale);
// base + "/widget?website_token=…&locale=…[&cw_conversation=…]".
std::string chatwootWidgetUrl(const std::string& base, const std::string& token, const std::string& locale,
                              const std::optional<std::string>& conversation);
// What Crisp is told about the visitor: the platform and version, and the subscription's plan
// and traffic when there is one.
std::map<std::string, std::string> crispVisitorData(const std::optional<SubscribeInfo>& subscribe,
                                                    const std::string& appVersion);

enum class ChatVendor { none, crisp, chatwoot, salesmartly };
struct ChatChoice {
  ChatVendor vendor = ChatVendor::none;
  std::string crispId;                 // Crisp
  std::string base, token;             // Chatwoot
  std::string address;                 // Salesmartly
  std::optional<std::string> refusal;  // the snack bar instead of a page
};
ChatChoice chooseCustomerService(const std::string& crisp);

struct CustomerServiceLinks {
  std::function<void(const std::string&)> showMessage;  // a snack bar of 4 s
  SecurePreferences* secure = nullptr;                  // the chat entries
  std::string appVersion;
  // The remote configuration's "crisp" as held now, and as fetched when none is held.
  std::function<std::string()> heldCrisp;
  std::function<ui::Task<ui::Result<std::string>>()> fetchCrisp;
  std::string crispEmbed = "https://go.crisp.chat/chat/embed/";
  std::chrono::milliseconds retryUnit{1000};  // automatic retries after 2, 4 and 6 units
};

// Opens the configured chat over the context, or says there is none.
void openCustomerService(Gtk::Widget& context, std::optional<UserInfo> user, std::optional<SubscribeInfo> subscribe,
                         CustomerServiceLinks links);

}  // namespace zelk::app::account
