// The customer-service chats as a user opens them, in a window on the virtual display, each
// vendor's page served by a local HTTP server into the real web view: the vendor chosen from
// the service's value (and refused with its own message when the value is malformed), the
// Crisp embed page with our first script run in it, the Chatwoot widget continuing the
// anonymous visitor's conversation and keeping the new one for the user, and a Salesmartly
// page that cannot be reached retried by itself until its button goes. Pictures are kept under
// shots/.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif
#endif
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include "app/common/json/testing.h"
#include "app/http/test_server.h"
#include "app/pages/account/chat_pages.h"
#include "app/pages/account/customer_service.h"
#include "app/prefs/secure_preferences.h"
#include "app/widgets/modal/modal_host.h"

#include "app/pages/account/account_testing.h"

// Last: it brings Xlib's macros.
#include "app/pages/page_window_testing.h"

namespace zelk::app::account {
namespace {

using account::testing::Find;
using app::testing::Pump;
using app::testing::TestHttpServer;
using app::testing::TestPanel;
using pages::testing::Draw;
using pages::testing::ShownTexts;
using pages::testing::Shows;
using pages::testing::WaitUntil;
using ui::testing::RunSync;

TEST(CustomerServiceTextTest, VendorsTextsAndKeys) {
  const struct {
    const char* value;
    ChatVendor vendor;
    const char* detail;  // the Crisp id, the Chatwoot base and token, the Salesmartly address, or the refusal
  } cases[] = {
      {"CHATWOOT://chat.example/TOKEN1", ChatVendor::chatwoot, "https://chat.example TOKEN1"},
      {"chatwoot://chat.example", ChatVendor::none, "Chatwoot configuration format error"},
      {"chatwoot://http://127.0.0.1:8/t/x", ChatVendor::chatwoot, "http://127.0.0.1:8 t/x"},
      {"salesmartly://", ChatVendor::none, "Salesmartly configuration format error"},
      {"Salesmartly://https://s.example/chat?a=1", ChatVendor::salesmartly, "https://s.example/chat?a=1"},
      {"   ", ChatVendor::none, "Contact customer service for help and support"},
      {"", ChatVendor::none, "Contact customer service for help and support"},
      {" site-1 ", ChatVendor::crisp, "site-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ChatChoice choice = chooseCustomerService(c.value);
    EXPECT_EQ(choice.vendor, c.vendor);
    const std::string detail = choice.refusal                          ? *choice.refusal
                               : choice.vendor == ChatVendor::crisp    ? choice.crispId
                               : choice.vendor == ChatVendor::chatwoot ? choice.base + " " + choice.token
                                                                       : choice.address;
    EXPECT_EQ(detail, c.detail);
  }
  EXPECT_EQ(formatCustomerServiceTraffic(1610612736), "1.50 GB");
  EXPECT_EQ(formatCustomerServiceTraffic(-536870912), "-0.50 GB");
  EXPECT_EQ(formatCustomerServiceExpiredAt(std::nullopt), "Infinite");
  EXPECT_EQ(chatwootLocale("zh_Hant_TW"), "zh_CN");
  EXPECT_EQ(chatwootLocale("pt_BR"), "en");
  EXPECT_EQ(chatwootLocale("ja"), "ja");
  EXPECT_EQ(chatwootLocale("zh-TW"), "zh_TW");
  EXPECT_EQ(chatwootWidgetUrl("https://c.example", "t k", "en", std::nullopt),
            "https://c.example/widget?website_token=t%20k&locale=en");
  EXPECT_EQ(chatwootWidgetUrl("https://c.example", "t", "en", "v&1"),
            "https://c.example/widget?website_token=t&locale=en&cw_conversation=v%261");
  // An empty e-mail is its own Salesmartly visitor, and no e-mail the anonymous one.
  EXPECT_NE(buildCustomerServiceCacheKey("https://s", std::string()),
            buildCustomerServiceCacheKey("https://s", std::nullopt));
  EXPECT_EQ(buildCustomerServiceCacheKey("u", std::nullopt), "customer_service_cache_c2FsZXNtYXJ0bHl8dXxhbm9ueW1vdXM=");
  EXPECT_EQ(crispChatStateKey("id", ""), "crisp_chat_state_aWR8");
  const auto bare = crispVisitorData(std::nullopt, "1.2.3");
  EXPECT_EQ(bare, (std::map<std::string, std::string>{{"platform", "Linux"}, {"app_version", "1.2.3"}}));
  SubscribeInfo s;
  s.plan.id = 3;
  s.plan.name = "Pro";
  s.u = 536870912;
  s.d = 536870912;
  s.resetDay = 12;
  auto full = crispVisitorData(s, "1.2.3");
  EXPECT_EQ(full["usage_percentage"], "0.00%") << "no allowance";
  EXPECT_EQ(full["remaining_traffic"], "-1.00 GB");
  EXPECT_EQ(full["expired_at"], "Infinite");
  EXPECT_EQ(full["reset_day"], "12");
  EXPECT_EQ(full["plan_id"], "3");
}

class ChatWindowTest : public pages::testing::PageWindowTest {
 protected:
  void SetUp() override {
    // The web view's engine allocates through frames without frame pointers: the leak check's
    // stacks of those blocks end in an unknown module, which no suppression can name. Blocks
    // made on this thread while a chat is shown are left out of it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    __lsan_disable();
    lsan_disabled_ = true;
#endif
#endif
    PageWindowTest::SetUp();
    window_->set_default_size(680, 800);
    host_ = std::make_unique<widgets::ModalHost>(*Gtk::make_managed<Gtk::Box>());
    Show(*host_);
  }
  void TearDown() override {
    window_->unset_child();
    host_.reset();
    PageWindowTest::TearDown();
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    if (lsan_disabled_) __lsan_enable();
#endif
#endif
  }
  bool lsan_disabled_ = false;
  CustomerServiceLinks Links(std::string crisp) {
    return {.showMessage = [this](const std::string& m) { messages_.push_back(m); },
            .secure = secure_.get(),
            .appVersion = "9.9.9",
            .heldCrisp = [crisp] { return crisp; },
            .crispEmbed = server_.url("/embed/"),
            .retryUnit = std::chrono::milliseconds(1000)};
  }
  std::vector<std::string> Heads() { return server_.heads(); }
  static bool Has(const std::vector<std::string>& heads, const std::string& start) {
    return std::ranges::any_of(heads, [&](const std::string& h) { return h.starts_with(start); });
  }

  TestHttpServer server_{[](const std::string& head) -> std::optional<std::string> {
    const char* page = nullptr;
    if (head.starts_with("GET /embed/")) {
      // The title shows what our first script left for the vendor's page.
      page =
          "<html><body><h1>Crisp chat</h1><script>document.title=JSON.stringify(window.$crisp)+' "
          "'+window._crispXhrPatched;</script></body></html>";
    } else if (head.starts_with("GET /widget?")) {
      page =
          "<html><body><h1>Chatwoot widget</h1><script>"
          "document.title=typeof window.ReactNativeWebView.postMessage;</script></body></html>";
    }
    if (!page) return TestHttpServer::Reply(404, "missing");
    return TestHttpServer::Reply(200, page, "Content-Type: text/html\r\n");
  }};
  std::unique_ptr<widgets::ModalHost> host_;
  std::vector<std::string> messages_;
};

TEST_P(ChatWindowTest, CrispOpensItsEmbedPageWithTheVisitorsDetails) {
  // A damaged place kept from an earlier chat (here nested too deeply to read) is no place: the
  // embed page opens.
  auto keep = [](SecurePreferences& secure, std::string key) -> ui::Task<bool> {
    co_return co_await secure.setString(key, ui::testing::DocumentNestedTooDeeply());
  };
  ASSERT_TRUE(RunSync(keep(*secure_, crispChatStateKey("site-1", "user@example.com"))).value_or(false));
  openCustomerService(host_->page(), UserInfo{.email = "user@example.com"}, std::nullopt, Links(" site-1 "));
  CustomerServicePage* page = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        page = Find<CustomerServicePage>(*host_);
        return page && page->chat() && page->chat()->state() == RetryingChat::State::loaded;
      },
      60000));
  EXPECT_TRUE(Has(Heads(), "GET /embed/?website_id=site-1 "));
  WebKitWebView* view = page->chat()->webView()->view();
  ASSERT_TRUE(WaitUntil([&] { return webkit_web_view_get_title(view) && *webkit_web_view_get_title(view); }, 30000));
  const std::string title = webkit_web_view_get_title(view);
  EXPECT_NE(title.find("user@example.com"), std::string::npos) << title;
  EXPECT_NE(title.find("\"platform\",\"Linux\""), std::string::npos) << title;
  EXPECT_NE(title.find("9.9.9"), std::string::npos) << title;
  EXPECT_TRUE(title.ends_with(" true")) << "the upload patch ran first: " << title;
  Pump(500);
  (void)Draw(*host_, std::string("chat-crisp-") + (Ppanel() ? "ppanel" : "v2board"));
  // Malformed values say so and open nothing.
  for (const char* bad : {"chatwoot://nohost", "salesmartly://", "   "})
    openCustomerService(host_->page(), std::nullopt, std::nullopt, Links(bad));
  EXPECT_EQ(messages_,
            (std::vector<std::string>{"Chatwoot configuration format error", "Salesmartly configuration format error",
                                      "Contact customer service for help and support"}));
}

// The conversation begun before signing in goes on; the one the widget sets once the page has
// loaded is kept for the user.
TEST_P(ChatWindowTest, ChatwootContinuesTheAnonymousConversationAndKeepsTheUsersOwn) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
  auto store = [](SecurePreferences& secure, std::string key) -> ui::Task<bool> {
    co_return co_await secure.setString(key, "conv-1");
  };
  ASSERT_TRUE(RunSync(store(*secure_, chatwootConversationKey(base, "TOK", "anonymous"))).value_or(false));
  ASSERT_EQ(RunSync(secure_->getString(chatwootConversationKey(base, "TOK", "anonymous"))).value_or(std::nullopt),
            "conv-1");
  openCustomerService(host_->page(), UserInfo{.email = "user@example.com"}, std::nullopt,
                      Links("chatwoot://" + base + "/TOK"));
  ChatwootCustomerServicePage* page = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        page = Find<ChatwootCustomerServicePage>(*host_);
        return page && !page->loading() && page->webView();
      },
      60000));
  EXPECT_EQ(page->widgetUrl(), base + "/widget?website_token=TOK&locale=en&cw_conversation=conv-1");
  EXPECT_TRUE(Has(Heads(), "GET /widget?website_token=TOK&locale=en&cw_conversation=conv-1 "));
  WebKitWebView* view = page->webView()->view();
  ASSERT_TRUE(WaitUntil([&] { return webkit_web_view_get_title(view) && *webkit_web_view_get_title(view); }, 30000));
  EXPECT_STREQ(webkit_web_view_get_title(view), "function") << "the page finds its message bridge";
  Pump(400);
  // The widget sets its conversation's cookie when a visitor begins one, well after its page
  // loaded.
  webkit_web_view_evaluate_javascript(view, "document.cookie='cw_conversation=conv-9; path=/';", -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  const std::string own = chatwootConversationKey(base, "TOK", "user@example.com");
  ASSERT_TRUE(WaitUntil(
      [&] { return RunSync(secure_->getString(own)).value_or(std::nullopt) == std::optional<std::string>("conv-9"); },
      30000))
      << "the widget's conversation is kept for the user";
  (void)Draw(*host_, std::string("chat-chatwoot-") + (Ppanel() ? "ppanel" : "v2board"));
}

TEST_P(ChatWindowTest, AnUnreachableSalesmartlyPageIsRetriedUntilItsButtonGoes) {
  // A port nothing listens on.
  int closed = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    closed = ntohs(a.sin_port);
    ::close(fd);
  }
  openCustomerService(host_->page(), std::nullopt, std::nullopt,
                      Links("salesmartly://http://127.0.0.1:" + std::to_string(closed) + "/chat"));
  SalesmartlyCustomerServicePage* page = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        page = Find<SalesmartlyCustomerServicePage>(*host_);
        return page && page->state() == RetryingChat::State::error && page->retryButton();
      },
      60000));
  EXPECT_EQ(page->retryCount(), 1);
  EXPECT_TRUE(Shows(ShownTexts(*page), "Retry (2/3)"));
  Pump(200);
  (void)Draw(*host_, std::string("chat-salesmartly-error-") + (Ppanel() ? "ppanel" : "v2board"));
  // The automatic retries (after 2, 4 and 6 units) fail too: the last leaves no button.
  ASSERT_TRUE(WaitUntil(
      [&] { return page->retryCount() == 3 && page->state() == RetryingChat::State::error && !page->retryButton(); },
      60000));
  // The manual Retry was offered while fewer than three failures had come.
  EXPECT_FALSE(Shows(ShownTexts(*page), "Retry (4/3)"));
}

INSTANTIATE_TEST_SUITE_P(BothPanels, ChatWindowTest, ::testing::Values(TestPanel::Kind::v2board),
                         [](const auto&) { return "window"; });

}  // namespace
}  // namespace zelk::app::account
