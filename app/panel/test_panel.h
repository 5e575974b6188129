// An account panel of the tests' own, of either kind, on a loopback port: the host probe, the
// sign-in (with a picture captcha when asked), the user info, the subscription and its document,
// and the visitor's forms: the registration settings, the e-mail code, the registration and the
// password reset. It checks what each request carries (form or JSON fields, the token) and
// answers as a panel does; the tests change its accounts and tokens as they go.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/common/crypto/crypto.h"
#include "app/common/error/error.h"
#include "app/common/utils/text.h"
#include "app/http/test_server.h"

namespace zelk::app::testing {

inline std::string RequestTarget(const std::string& request) {
  size_t sp = request.find(' ');
  return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

inline std::string HeaderOf(const std::string& request, const std::string& name) {
  std::string lower = ui::Lower(request.substr(0, request.find("\r\n\r\n")));
  size_t at = lower.find("\r\n" + ui::Lower(name) + ": ");
  if (at == std::string::npos) return "<none>";
  size_t from = at + name.size() + 4;
  return request.substr(from, request.find("\r\n", from) - from);
}

inline std::string BodyOf(const std::string& request) {
  size_t at = request.find("\r\n\r\n");
  return at == std::string::npos ? "" : request.substr(at + 4);
}

// "a=1&b=2" as a map (the values percent-decoded).
inline std::map<std::string, std::string> FormOf(const std::string& body) {
  auto decode = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('&', start);
    std::string pair = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

inline std::map<std::string, std::string> JsonFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  ui::Json json = ui::Json::parse(body, nullptr, false);
  if (json.is_object()) {
    for (const auto& [k, v] : json.items()) fields[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  return fields;
}

}  // namespace zelk::app::testing

// The support side reads requests with the helpers above.
#include "app/panel/test_invite_desk.h"
#include "app/panel/test_support_desk.h"

namespace zelk::app::testing {

class TestPanel {
 public:
  enum class Kind { v2board, ppanel };

  explicit TestPanel(Kind kind)
      : kind_(kind), server_([this](const std::string& request) { return Answer(request); }) {}
  ~TestPanel() { holdDownloads(false); }  // a held download would keep the server's thread

  // The host entry of the remote configuration and the API root the client ends up with.
  std::string entry() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string base() const { return entry() + (kind_ == Kind::v2board ? "/api/v1" : "/v1/"); }
  std::vector<std::string> requests() { return server_.heads(); }
  size_t count(const std::string& suffix) {
    size_t n = 0;
    for (const auto& r : server_.heads()) n += RequestTarget(r).ends_with(suffix);
    return n;
  }
  std::string lastTo(const std::string& suffix) {
    std::string last;
    for (const auto& r : server_.heads()) {
      if (RequestTarget(r).ends_with(suffix)) last = r;
    }
    return last;
  }

  // The fields of the last request to the path: its form, or its JSON body's members (texts as
  // they are, other values as JSON).
  std::map<std::string, std::string> fieldsTo(const std::string& suffix) {
    const std::string body = BodyOf(lastTo(suffix));
    if (kind_ == Kind::v2board) return FormOf(body);
    return JsonFields(body);
  }

  std::mutex mu;
  std::string email = "user@example.com";
  std::string password = "secret-1";
  std::string issueToken = "tok-1";    // the token the next sign-in gets
  std::string validToken = "tok-1";    // the token the user info accepts
  std::string loginKey = "auth_data";  // where the token goes in the reply
  std::string loginReplyOverride;      // a raw reply body for the sign-in, when set
  int loginStatus = 200;
  bool cutSignIns = false;                 // a network in between that drops the sign-in's connections
  std::string subscribeToken = "sub-tok";  // the ppanel subscription's token
  int subscribeWithoutUrl = 0;             // replies still without a subscription URL
  std::string subscribeUrl;                // the v2board URL (default: this panel's /s/<token>)
  bool ppanelRowUrl = false;               // the ppanel row names this panel's /s/<token> itself
  std::string document =
      "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n";
  int subscribeStatus = 200;  // of the subscription info
  // Also an HTTP proxy: a tunnel to any host ends at this panel (a node that reaches it).
  bool tunnels = false;
  // How long each answer takes (a panel on the far side of a network).
  std::chrono::milliseconds latency{0};
  // The traffic the subscription has used; starting the next period early (allowed while
  // set) clears it.
  int64_t usedUp = 100, usedDown = 200;
  int64_t transferEnable = 1000;  // the plan's traffic
  bool allowNewPeriod = false;
  // The v2board notices: two for this client (the newer second), one for another.
  ui::Json notices = ui::Json::parse(R"([{"id":1,"title":"old","show":1,"tags":["Ferrow"],"created_at":10},)"
                                     R"({"id":2,"title":"new","show":1,"tags":["OpenVorta"],"created_at":20},)"
                                     R"({"id":3,"title":"other client","show":1,"tags":["x"],"created_at":30}])");
  // The ppanel announcements as the panel lists them.
  ui::Json announcements = ui::Json::parse(R"([{"id":1,"title":"old","show":true,"popup":true,"created_at":"10"},)"
                                           R"({"id":2,"title":"new","show":true,"tags":"OpenVorta","created_at":20},)"
                                           R"({"id":3,"title":"hidden","show":false,"pinned":true,"created_at":30}])");
  // ppanel: the sign-in asks for a picture captcha; its id, answer and picture (a PNG).
  bool loginCaptcha = false;
  std::string captchaId = "cap-1";
  std::string captchaAnswer = "4821";
  std::string captchaPng;
  // The visitor's forms. The registration settings: v2board's "data" as it is; ppanel's site
  // configuration "data" when set (else the sign-in's). The panel keeps one account: a
  // registration replaces it, a reset changes its password. The e-mail code is the one it
  // "mailed"; a refusal is sent instead of an answer while set.
  ui::Json commConfig = {{"is_email_verify", 0}};
  ui::Json siteData;
  std::string emailCode = "246810";
  bool requireEmailCode = false;
  bool requireInvite = false;
  bool registerCaptcha = false;
  std::string inviteCode = "INV-7";
  std::string formRefusal;
  // The shop. v2board: plans as the panel sends them; ppanel: "subscribe" rows (a unit price
  // and discount tiers). Orders as each kind keeps them: a new order is added by the order
  // call (the plan's price for the period; a plan without that price is refused), and a
  // ppanel reset needs the user subscription 41. The payment methods as the panel lists
  // them; ppanel lists them under its portal path unless that path is off, else under the
  // user path.
  ui::Json plans = ui::Json::parse(
      R"([{"id":3,"group_id":1,"transfer_enable":100,"device_limit":3,"name":"Pro","show":1,"sort":1,"renew":1,)"
      R"("content":"Fast lines","month_price":1000,"quarter_price":2700,"half_year_price":null,"year_price":9600,)"
      R"("two_year_price":null,"three_year_price":null,"onetime_price":null,"reset_price":500,"reset_traffic_method":null,)"
      R"("capacity_limit":null,"created_at":1700000000,"updated_at":1700000100}])");
  ui::Json subscribeRows = ui::Json::parse(
      R"([{"id":3,"name":"Pro","unit_price":1000,"unit_time":"Month","discount":[{"quantity":3,"discount":90},)"
      R"({"quantity":12,"discount":80}],"traffic":107374182400,"device_limit":3,"show":true,"sell":true,"sort":1,)"
      R"("replacement":500,"inventory":-1,"description":"Fast lines","created_at":1700000000,"updated_at":1700000100},)"
      R"({"id":5,"name":"Hidden","unit_price":100,"unit_time":"Month","show":false,"sell":true}])");
  ui::Json orders = ui::Json::array();
  ui::Json paymentMethods = ui::Json::parse(
      R"([{"id":1,"name":"Alipay","payment":"AlipayF2F","icon":null,"handling_fee_fixed":null,"handling_fee_percent":"1.5"}])");
  ui::Json davivePaymentRows = ui::Json::parse(
      R"([{"id":2,"name":"Balance","platform":"balance","icon":" ","fee_percent":0,"fee_amount":100}])");
  bool davivePortalPayments = true;
  int orderCount = 0;
  // Coupons by code: {"type": 1 (cents off) or 2 (percent off), "value": n}; other codes are
  // refused with couponRefusal.
  ui::Json coupons = ui::Json::parse(R"({"SPRING":{"id":9,"name":"Spring","type":2,"value":15}})");
  std::string couponRefusal = "Invalid coupon";
  // How a method is paid at the checkout, by its "payment" channel: "qr" gives QR content the
  // test marks paid (markPaid), "balance" pays from the balance at once, any other channel a
  // local payment page (payPage) whose button pays the order.
  int64_t balance = 0;
  int64_t commissionBalance = 0;   // cents
  int64_t expiredAt = 4102444800;  // the subscription's end (Unix seconds)
  // Paths (by suffix) whose next request is handled and then answered by a dropped
  // connection: a network that fails once the panel acted.
  std::vector<std::string> dropReplyOnce;
  // Paths (by suffix) whose next request is dropped before the panel acts.
  std::vector<std::string> dropRequestOnce;
  // Paths (by suffix) whose answers take this much longer than the others (one slow call).
  std::map<std::string, std::chrono::milliseconds> slowReplies;
  // Paths (by suffix) whose next answer is made at once but sent this much later: an answer that
  // the answer to a later request overtakes on its way. lateRepliesMade counts those made.
  std::map<std::string, std::chrono::milliseconds> lateReplyOnce;
  int lateRepliesMade = 0;
  // The address of the local payment page of an order.
  std::string payPage(const std::string& tradeNo) const { return entry() + "/pay/" + tradeNo; }
  // The order paid (status 3, ppanel 5) as a payment provider would report it.
  bool markPaid(const std::string& tradeNo) {
    std::lock_guard lock(mu);
    return Pay(tradeNo);
  }
  // The number of orders of the status (v2board numbering).
  size_t ordersWithStatus(int64_t status) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& o : orders) n += LegacyStatus(o) == status;
    return n;
  }
  // The check-in: the reply's message (empty: none) and whether it succeeds.
  std::string checkinMessage = "You got 100 MB";
  bool checkinSucceeds = true;
  int checkinStatus = 200;
  // How a password change is answered: with the status below and "data" true when the current
  // password matches (the account's password then changes), else the refusal.
  int passwordChangeStatus = 200;
  std::string passwordRefusal = "The old password is wrong";
  // The panel's currency symbol in its withdrawal settings (empty: it names none).
  std::string currencySymbol;
  // The tickets, knowledge base and the other support records.
  SupportDesk support;
  // The invitation codes, commission records, withdrawals and transfers.
  InviteDesk invite;
  // While held, downloads of the subscription document wait (a slow subscription link).
  void holdDownloads(bool hold) {
    {
      std::lock_guard lock(hold_mu_);
      hold_ = hold;
    }
    hold_cv_.notify_all();
  }

 private:
  std::string ChangePassword(const std::string& request) {
    if (HeaderOf(request, "Authorization") != validToken)
      return TestHttpServer::Reply(401, R"({"code":401,"message":"未登录"})");
    std::map<std::string, std::string> fields = JsonFields(BodyOf(request));
    if (fields["old_password"] != password) {
      return TestHttpServer::Reply(kind_ == Kind::v2board ? 500 : 200,
                                   ui::Json{{"code", 400}, {"data", false}, {"message", passwordRefusal}}.dump());
    }
    password = fields["new_password"];
    return TestHttpServer::Reply(passwordChangeStatus, ui::Json{{"code", 200}, {"data", true}}.dump());
  }
  static std::string TargetOf(const std::string& request) {
    std::string target = RequestTarget(request);
    // A proxy's absolute form names the host as well.
    if (target.starts_with("http://")) target = target.substr(std::min(target.find('/', 7), target.size()));
    return target;
  }
  std::optional<std::string> Answer(const std::string& request) {
    auto answer = AnswerNow(request);
    std::chrono::milliseconds late{0};
    {
      std::lock_guard lock(mu);
      const std::string target = TargetOf(request);
      const std::string path = target.substr(0, target.find('?'));
      for (auto it = lateReplyOnce.begin(); it != lateReplyOnce.end(); ++it) {
        if (!path.ends_with(it->first)) continue;
        late = it->second;
        lateReplyOnce.erase(it);
        ++lateRepliesMade;
        break;
      }
    }
    if (late.count() > 0) std::this_thread::sleep_for(late);
    return answer;
  }
  std::optional<std::string> AnswerNow(const std::string& request) {
    const std::string target = TargetOf(request);
    if (latency.count() > 0) std::this_thread::sleep_for(latency);
    if (auto slow = SlowReplyOf(target); slow.count() > 0) std::this_thread::sleep_for(slow);
    if (target.starts_with("/s/")) {
      std::unique_lock hold(hold_mu_);
      hold_cv_.wait(hold, [this] { return !hold_; });
    }
    std::lock_guard lock(mu);
    if (TakeOnce(dropRequestOnce, target)) return std::string();
    if (target.starts_with("/pay/")) return PaymentPage(target);
    if (TakeOnce(dropReplyOnce, target)) {
      ShopAnswer(target, request);
      return std::string();
    }
    if (request.starts_with("CONNECT ")) {
      return tunnels ? std::string("HTTP/1.1 200 Connection established\r\n\r\n") : TestHttpServer::Reply(405, "");
    }
    if (target.starts_with("/s/") && (kind_ == Kind::v2board || ppanelRowUrl)) {
      if (target != "/s/" + subscribeToken) return TestHttpServer::Reply(404, "");
      return TestHttpServer::Reply(200, document);
    }
    if (auto answer = invite.Answer(kind_ == Kind::ppanel, target, request,
                                    HeaderOf(request, "Authorization") == validToken, balance, commissionBalance)) {
      return answer;
    }
    if (auto answer =
            support.Answer(kind_ == Kind::ppanel, target, request, HeaderOf(request, "Authorization") == validToken)) {
      return answer;
    }
    if (kind_ == Kind::v2board) {
      if (target == "/api/v1/guest/comm/config")
        return TestHttpServer::Reply(200, ui::Json{{"data", commConfig}}.dump());
      if (target == "/api/v1/passport/comm/sendEmailVerify" || target == "/api/v1/passport/auth/register" ||
          target == "/api/v1/passport/auth/forget") {
        return VisitorForm(target.substr(target.rfind('/') + 1), FormOf(BodyOf(request)));
      }
      if (target == "/api/v1/passport/auth/login") return Login(FormOf(BodyOf(request)), request);
      if (target == "/api/v1/user/info") return UserInfo(request, R"({"message":"未登录"})");
      if (target == "/api/v1/user/notice/fetch") {
        return TestHttpServer::Reply(200, ui::Json{{"data", notices}}.dump());
      }
      if (target.starts_with("/api/v1/user/plan/") || target.starts_with("/api/v1/user/order/") ||
          target == "/api/v1/user/coupon/check" || target == "/api/v1/user/checkin" ||
          target == "/api/v1/user/newPeriod") {
        if (HeaderOf(request, "Authorization") != validToken)
          return TestHttpServer::Reply(403, R"({"message":"未登录"})");
        return V2Shop(target, request);
      }
      if (target == "/api/v1/user/changePassword") return ChangePassword(request);
      if (target == "/api/v1/user/comm/config") {
        if (HeaderOf(request, "Authorization") != validToken)
          return TestHttpServer::Reply(403, R"({"message":"未登录"})");
        ui::Json data{{"withdraw_methods", {"Alipay", "USDT"}}, {"withdraw_close", 0}};
        if (!currencySymbol.empty()) data["currency_symbol"] = currencySymbol;
        return TestHttpServer::Reply(200, ui::Json{{"data", data}}.dump());
      }
      if (target == "/api/v1/user/getSubscribe") {
        if (subscribeStatus != 200) return TestHttpServer::Reply(subscribeStatus, "oops");
        if (HeaderOf(request, "Authorization") != validToken)
          return TestHttpServer::Reply(403, R"({"message":"未登录"})");
        std::string url = subscribeWithoutUrl > 0 ? ""
                          : subscribeUrl.empty()  ? entry() + "/s/" + subscribeToken
                                                  : subscribeUrl;
        if (subscribeWithoutUrl > 0) --subscribeWithoutUrl;
        ui::Json data{{"u", usedUp},
                      {"d", std::to_string(usedDown)},
                      {"transfer_enable", transferEnable},
                      {"expired_at", expiredAt},
                      {"device_limit", 3},
                      {"alive_ip", 1},
                      {"reset_day", 12},
                      {"plan", {{"id", 3}, {"name", "Pro"}}},
                      {"subscribe_url", url},
                      {"allow_new_period", allowNewPeriod ? 1 : 0}};
        return TestHttpServer::Reply(200, ui::Json{{"data", data}}.dump());
      }
    } else {
      if (target == "/v1/common/site/config" && !siteData.is_null()) {
        return TestHttpServer::Reply(200, ui::Json{{"code", 200}, {"data", siteData}}.dump());
      }
      if (target == "/v1/common/send_code" || target == "/v1/auth/register" || target == "/v1/auth/reset") {
        std::map<std::string, std::string> fields = JsonFields(BodyOf(request));
        if (target != "/v1/common/send_code" && fields["identifier"] != fields["email"]) {
          return TestHttpServer::Reply(200, R"({"code":400,"msg":"identifier"})");
        }
        return VisitorForm(target.substr(target.rfind('/') + 1), fields);
      }
      if (target == "/v1/common/site/config") {
        ui::Json data{{"site", ui::Json::object()}};
        if (loginCaptcha) data["verify"] = {{"enable_login_verify", true}, {"captcha_type", "local"}};
        if (!currencySymbol.empty()) data["currency"] = {{"currency_symbol", currencySymbol}};
        data["invite"] = {{"withdraw_methods", {"Alipay", "USDT"}}, {"referral_percentage", invite.ratePercent}};
        return TestHttpServer::Reply(200, ui::Json{{"code", 200}, {"data", data}}.dump());
      }
      if (target == "/v1/auth/captcha/generate") {
        ui::Json data{{"id", captchaId}, {"image", "data:image/png;base64," + ui::Base64Encode(captchaPng)}};
        return TestHttpServer::Reply(200, ui::Json{{"code", 200}, {"data", data}}.dump());
      }
      if (target == "/v1/auth/login") {
        ui::Json body = ui::Json::parse(BodyOf(request), nullptr, false);
        std::map<std::string, std::string> fields;
        if (body.is_object()) {
          for (const auto& [k, v] : body.items()) fields[k] = v.is_string() ? v.get<std::string>() : v.dump();
        }
        if (fields["identifier"] != fields["email"])
          return TestHttpServer::Reply(400, R"({"code":400,"msg":"identifier"})");
        if (loginCaptcha && (fields["captcha_id"] != captchaId || fields["captcha"] != captchaAnswer)) {
          return TestHttpServer::Reply(200, R"({"code":20002,"msg":"Wrong captcha"})");
        }
        return Login(fields, request);
      }
      if (target == "/v1/public/user/changePassword") return ChangePassword(request);
      if (target == "/v1/public/user/info") return UserInfo(request, R"({"code":401,"msg":"Unauthorized"})");
      if (target == "/v1/public/announcement/list?page=1&size=50") {
        return TestHttpServer::Reply(
            200, ui::Json{{"code", 200}, {"data", {{"total", announcements.size()}, {"list", announcements}}}}.dump());
      }
      if (target.starts_with("/v1/public/subscribe/") || target.starts_with("/v1/public/order/") ||
          target.starts_with("/v1/public/portal/") || target.starts_with("/v1/public/user/order/") ||
          target == "/v1/public/user/coupon/check" || target == "/v1/public/user/checkin" ||
          target == "/v1/public/user/newPeriod") {
        if (HeaderOf(request, "Authorization") != validToken)
          return TestHttpServer::Reply(401, R"({"code":401,"msg":"Unauthorized"})");
        return DaviveShop(target, request);
      }
      if (target == "/v1/public/user/subscribe") {
        if (HeaderOf(request, "Authorization") != validToken)
          return TestHttpServer::Reply(401, R"({"code":401,"msg":"Unauthorized"})");
        ui::Json row{{"id", 41},
                     {"status", 1},
                     {"upload", usedUp},
                     {"download", usedDown},
                     {"traffic", transferEnable},
                     {"allow_new_period", allowNewPeriod},
                     {"expire_time", expiredAt},
                     {"plan", {{"id", 3}, {"name", "Pro"}}}};
        if (subscribeWithoutUrl > 0) {
          --subscribeWithoutUrl;
        } else {
          row["token"] = subscribeToken;
          if (ppanelRowUrl) row["subscribe_url"] = entry() + "/s/" + subscribeToken;
        }
        ui::Json rows = ui::Json::array({{{"id", 40}, {"status", 3}, {"token", "old"}}, row});
        return TestHttpServer::Reply(200, ui::Json{{"code", 200}, {"data", {{"list", rows}}}}.dump());
      }
    }
    return TestHttpServer::Reply(404, "");
  }
  std::chrono::milliseconds SlowReplyOf(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    std::lock_guard lock(mu);  // the tests set it under the lock; the wait itself holds none
    for (const auto& [suffix, extra] : slowReplies) {
      if (path.ends_with(suffix)) return extra;
    }
    return std::chrono::milliseconds(0);
  }
  static bool TakeOnce(std::vector<std::string>& list, const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (path.ends_with(*it)) {
        list.erase(it);
        return true;
      }
    }
    return false;
  }
  void ShopAnswer(const std::string& target, const std::string& request) {
    if (kind_ == Kind::v2board) {
      V2Shop(target, request);
    } else {
      DaviveShop(target, request);
    }
  }
  int64_t LegacyStatus(const ui::Json& order) const {
    int64_t status = order.value("status", int64_t{0});
    if (kind_ == Kind::v2board) return status;
    return status == 2 ? 1 : status == 3 || status == 4 ? 2 : status == 5 ? 3 : 0;
  }
  ui::Json* FindOrder(const std::string& tradeNo) {
    for (auto& o : orders) {
      if (o.value(kind_ == Kind::v2board ? "trade_no" : "order_no", std::string()) == tradeNo) return &o;
    }
    return nullptr;
  }
  bool Pay(const std::string& tradeNo) {
    ui::Json* o = FindOrder(tradeNo);
    if (!o || LegacyStatus(*o) != 0) return false;
    (*o)["status"] = kind_ == Kind::v2board ? 3 : 5;
    (*o)["paid_at"] = 1700000300;
    const std::string period = (*o).value("period", std::string());
    if (period == "deposit" || (*o).value("type", 0) == 4) {
      balance += (*o).value(kind_ == Kind::v2board ? "total_amount" : "amount", int64_t{0});
    } else if (period == "reset_price" || (*o).value("type", 0) == 3) {
      usedUp = usedDown = 0;
    }
    return true;
  }
  // The local payment page of an order: a button that pays it, and the paid page.
  std::string PaymentPage(const std::string& target) {
    std::string rest =
        target.substr(5, target.find('?') == std::string::npos ? std::string::npos : target.find('?') - 5);
    if (rest.ends_with("/done")) {
      const std::string tradeNo = rest.substr(0, rest.size() - 5);
      Pay(tradeNo);
      return TestHttpServer::Reply(200, "<html><body><h1 id='paid'>Paid " + tradeNo + "</h1></body></html>",
                                   "Content-Type: text/html\r\n");
    }
    if (!FindOrder(rest)) return TestHttpServer::Reply(404, "no such order");
    return TestHttpServer::Reply(
        200,
        "<html><body style='margin:0;font:20px sans-serif'><form action='/pay/" + rest +
            "/done' style='margin:0'><button id='pay' autofocus style='width:100vw;height:100vh;"
            "font-size:28px'>Test payment of " +
            rest + ": pay now</button></form></body></html>",
        "Content-Type: text/html\r\n");
  }
  // A ppanel plan's price for the quantity: its unit price times the quantity, less the
  // discount of the tier of that quantity.
  static int64_t TierPrice(const ui::Json& plan, int64_t quantity) {
    const int64_t price = plan.value("unit_price", int64_t{0}) * quantity;
    for (const auto& tier : plan.value("discount", ui::Json::array())) {
      if (tier.value("quantity", int64_t{0}) == quantity) return price * tier.value("discount", int64_t{100}) / 100;
    }
    return price;
  }
  // The discounted price of a coupon, or none for an unknown code.
  std::optional<int64_t> Discounted(std::string code, int64_t price) {
    code = ui::Trim(code);
    if (code.empty() || !coupons.contains(code)) return code.empty() ? std::optional<int64_t>(price) : std::nullopt;
    const ui::Json& c = coupons[code];
    int64_t v = c.value("value", int64_t{0});
    int64_t p = c.value("type", 1) == 1 ? price - v : (price * (100 - v) + 50) / 100;
    return std::max<int64_t>(p, 0);
  }
  // What a checkout gives for the method's channel.
  ui::Json Checkout(const std::string& tradeNo, const ui::Json& method, bool& paid, std::string& refusal) {
    ui::Json* o = FindOrder(tradeNo);
    if (!o) {
      refusal = "Order does not exist";
      return nullptr;
    }
    if (LegacyStatus(*o) != 0) {
      refusal = "Order is not unpaid";
      return nullptr;
    }
    const std::string channel = ui::Lower(method.value("payment", method.value("platform", std::string())));
    if (channel == "balance") {
      int64_t amount = (*o).value(kind_ == Kind::v2board ? "total_amount" : "amount", int64_t{0});
      if (balance < amount) {
        refusal = "Insufficient balance";
        return nullptr;
      }
      balance -= amount;
      Pay(tradeNo);
      paid = true;
      return true;
    }
    paid = false;
    if (channel == "qr") return "zelk-test-qr://pay/" + tradeNo;
    return payPage(tradeNo);
  }
  static int64_t IdOf(const ui::Json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    return v.is_string() && !v.get<std::string>().empty() ? std::atoll(v.get<std::string>().c_str()) : 0;
  }
  ui::Json MethodById(const ui::Json& list, int64_t id) { return FindById(list, id); }
  static ui::Json FindById(const ui::Json& list, int64_t id) {
    for (const auto& item : list) {
      if (item.value("id", int64_t{-1}) == id) return item;
    }
    return nullptr;
  }
  std::string V2Shop(const std::string& target, const std::string& request) {
    auto reply = [](int status, const ui::Json& body) { return TestHttpServer::Reply(status, body.dump()); };
    if (target.starts_with("/api/v1/user/plan/fetch?id=")) {
      ui::Json plan = FindById(plans, std::stoll(target.substr(target.find('=') + 1)));
      if (plan.is_null()) return reply(400, {{"message", "订阅计划不存在"}});
      return reply(200, {{"data", plan}});
    }
    if (target == "/api/v1/user/order/fetch") return reply(200, {{"data", orders}});
    if (target == "/api/v1/user/plan/fetch") return reply(200, {{"data", plans}});
    if (target == "/api/v1/user/coupon/check") {
      std::map<std::string, std::string> f = FormOf(BodyOf(request));
      if (!coupons.contains(f["code"])) return reply(400, {{"message", couponRefusal}});
      return reply(200, {{"data", coupons[f["code"]]}});
    }
    if (target.starts_with("/api/v1/user/order/detail?trade_no=") ||
        target.starts_with("/api/v1/user/order/check?trade_no=")) {
      ui::Json* o = FindOrder(target.substr(target.find('=') + 1));
      if (!o) return reply(400, {{"message", "Order does not exist"}});
      return target.find("/detail?") != std::string::npos ? reply(200, {{"data", *o}})
                                                          : reply(200, {{"data", (*o)["status"]}});
    }
    if (target == "/api/v1/user/order/cancel") {
      ui::Json* o = FindOrder(FormOf(BodyOf(request))["trade_no"]);
      if (!o || (*o)["status"] != 0) return reply(400, {{"message", "Only unpaid orders can be cancelled"}});
      (*o)["status"] = 2;
      return reply(200, {{"data", true}});
    }
    if (target == "/api/v1/user/order/checkout") {
      std::map<std::string, std::string> f = FormOf(BodyOf(request));
      ui::Json method = MethodById(paymentMethods, std::stoll(f["method"].empty() ? "0" : f["method"]));
      if (method.is_null()) return reply(400, {{"message", "Payment method is not available"}});
      bool paid = false;
      std::string refusal;
      ui::Json data = Checkout(f["trade_no"], method, paid, refusal);
      if (data.is_null()) return reply(400, {{"message", refusal}});
      const std::string channel = ui::Lower(method.value("payment", std::string()));
      return reply(200, {{"type", paid ? -1 : channel == "qr" ? 0 : 1}, {"data", data}});
    }
    if (target == "/api/v1/user/order/getPaymentMethod") return reply(200, {{"data", paymentMethods}});
    if (target == "/api/v1/user/newPeriod") {
      if (!allowNewPeriod) return reply(400, {{"message", "No new period is allowed"}});
      usedUp = usedDown = 0;
      allowNewPeriod = false;
      return reply(200, {{"data", true}});
    }
    if (target == "/api/v1/user/checkin") {
      ui::Json body{{"data", checkinSucceeds}};
      if (!checkinMessage.empty()) body["message"] = checkinMessage;
      return reply(checkinStatus, body);
    }
    if (target == "/api/v1/user/order/save") {
      std::map<std::string, std::string> f = FormOf(BodyOf(request));
      if (f["period"] == "deposit") {
        int64_t amount = std::stoll(f["deposit_amount"].empty() ? "0" : f["deposit_amount"]);
        if (amount < 1) return reply(400, {{"message", "Invalid amount"}});
        std::string tradeNo = "T" + std::to_string(++orderCount);
        orders.push_back({{"plan_id", 0},
                          {"type", 9},
                          {"period", "deposit"},
                          {"trade_no", tradeNo},
                          {"total_amount", amount},
                          {"status", 0},
                          {"commission_status", 0},
                          {"commission_balance", 0},
                          {"created_at", 1700000200 + orderCount},
                          {"updated_at", 1700000200 + orderCount}});
        return reply(200, {{"data", tradeNo}});
      }
      ui::Json plan = FindById(plans, std::stoll(f["plan_id"].empty() ? "0" : f["plan_id"]));
      if (plan.is_null()) return reply(400, {{"message", "订阅计划不存在"}});
      if (!plan.contains(f["period"]) || plan[f["period"]].is_null()) {
        return reply(400, {{"message", "This payment period cannot be purchased, please choose another period"}});
      }
      for (const auto& o : orders) {
        if (o.value("status", 0) == 0 && o.value("period", std::string()) != "deposit") {
          return reply(400, {{"message", "您有未付款或开通中的订单，请稍后再试或将其取消"}});
        }
      }
      auto total = Discounted(f["coupon_code"], plan[f["period"]].get<int64_t>());
      if (!total) return reply(400, {{"message", couponRefusal}});
      std::string tradeNo = "T" + std::to_string(++orderCount);
      orders.push_back({{"plan_id", plan["id"]},
                        {"type", 1},
                        {"period", f["period"]},
                        {"trade_no", tradeNo},
                        {"callback_no", nullptr},
                        {"total_amount", *total},
                        {"status", 0},
                        {"discount_amount", plan[f["period"]].get<int64_t>() - *total},
                        {"commission_status", 0},
                        {"commission_balance", 0},
                        {"created_at", 1700000200 + orderCount},
                        {"updated_at", 1700000200 + orderCount},
                        {"plan", plan}});
      return reply(200, {{"data", tradeNo}});
    }
    return TestHttpServer::Reply(404, "");
  }
  std::string DaviveShop(const std::string& target, const std::string& request) {
    auto ok = [](const ui::Json& data) {
      return TestHttpServer::Reply(200, ui::Json{{"code", 200}, {"data", data}}.dump());
    };
    auto refuse = [](const std::string& text) {
      return TestHttpServer::Reply(200, ui::Json{{"code", 400}, {"msg", text}, {"data", nullptr}}.dump());
    };
    if (target.starts_with("/v1/public/subscribe/list?language=")) {
      return ok({{"list", subscribeRows}, {"total", subscribeRows.size()}});
    }
    if (target == "/v1/public/order/list?page=1&size=10") return ok({{"list", orders}, {"total", orders.size()}});
    if (target == "/v1/public/portal/payment-method") {
      if (!davivePortalPayments) return TestHttpServer::Reply(404, "");
      return ok({{"list", davivePaymentRows}});
    }
    if (target == "/v1/public/user/order/getPaymentMethod") return ok(davivePaymentRows);
    if (target == "/v1/public/user/newPeriod") {
      if (!allowNewPeriod) return refuse("No new period is allowed");
      usedUp = usedDown = 0;
      allowNewPeriod = false;
      return ok(true);
    }
    if (target == "/v1/public/user/checkin") {
      ui::Json body{{"code", checkinSucceeds ? 200 : 400}, {"data", checkinSucceeds}};
      if (!checkinMessage.empty()) body["msg"] = checkinMessage;
      if (!checkinMessage.empty() && checkinSucceeds) body["message"] = checkinMessage;
      return TestHttpServer::Reply(checkinStatus, body.dump());
    }
    if (target.starts_with("/v1/public/order/detail?order_no=")) {
      ui::Json* o = FindOrder(target.substr(target.find('=') + 1));
      if (!o) return refuse("Order does not exist");
      return ok(*o);
    }
    ui::Json body = ui::Json::parse(BodyOf(request), nullptr, false);
    if (!body.is_object()) return refuse("bad body");
    if (target == "/v1/public/user/coupon/check") {
      const std::string code = body.value("code", std::string());
      if (!coupons.contains(code))
        return TestHttpServer::Reply(200,
                                     ui::Json{{"code", 400}, {"message", couponRefusal}, {"data", nullptr}}.dump());
      return ok(coupons[code]);
    }
    if (target == "/v1/public/order/pre") {
      ui::Json plan = body["subscribe_id"].is_string()
                          ? FindById(subscribeRows, std::stoll(body["subscribe_id"].get<std::string>()))
                          : nullptr;
      if (plan.is_null() || !body["quantity"].is_number_integer()) return refuse("订阅计划不存在");
      const int64_t q = body["quantity"].get<int64_t>();
      const int64_t price = plan.value("unit_price", int64_t{0}) * q, amount = TierPrice(plan, q);
      const int64_t tierDiscount = price - amount;
      auto withCoupon = Discounted(body.value("coupon", std::string()), amount);
      if (!withCoupon)
        return TestHttpServer::Reply(200,
                                     ui::Json{{"code", 400}, {"message", couponRefusal}, {"data", nullptr}}.dump());
      return ok({{"price", price},
                 {"amount", *withCoupon},
                 {"discount", tierDiscount},
                 {"coupon_discount", amount - *withCoupon},
                 {"fee_amount", 0}});
    }
    if (target == "/v1/public/order/close") {
      ui::Json* o = FindOrder(body.value("orderNo", std::string()));
      if (!o || LegacyStatus(*o) != 0)
        return TestHttpServer::Reply(400, ui::Json{{"code", 400}, {"msg", "Only unpaid orders can be closed"}}.dump());
      (*o)["status"] = 3;
      return ok(nullptr);
    }
    if (target == "/v1/public/portal/order/checkout") {
      ui::Json* o = FindOrder(body.value("orderNo", std::string()));
      ui::Json method = o ? MethodById(davivePaymentRows, IdOf((*o).value("payment_id", ui::Json()))) : nullptr;
      if (method.is_null()) return refuse("Payment method is not available");
      bool paid = false;
      std::string refusal;
      ui::Json data = Checkout(body.value("orderNo", std::string()), method, paid, refusal);
      if (data.is_null()) return refuse(refusal);
      if (paid) return ok("success");
      const bool qr = ui::Lower(method.value("platform", std::string())) == "qr";
      return ok({{"type", qr ? "qr" : "url"}, {"checkout_url", data}});
    }
    std::string orderNo = "A" + std::to_string(++orderCount);
    ui::Json row{{"id", orderCount},
                 {"order_no", orderNo},
                 {"trade_no", ""},
                 {"status", 1},
                 {"subscribe_id", 0},
                 {"created_at", 1700000200 + orderCount},
                 {"updated_at", 1700000200 + orderCount}};
    if (target == "/v1/public/order/reset") {
      if (body.value("user_subscribe_id", int64_t{0}) != 41) return refuse("no such subscription");
      row["type"] = 3;
      row["amount"] = 500;
      row["subscribe_id"] = 3;
    } else if (target == "/v1/public/order/purchase") {
      if (!body["subscribe_id"].is_string() || !body["quantity"].is_number_integer()) return refuse("bad purchase");
      ui::Json plan = FindById(subscribeRows, std::stoll(body["subscribe_id"].get<std::string>()));
      if (plan.is_null()) {
        --orderCount;
        return refuse("订阅计划不存在");
      }
      for (const auto& o : orders) {
        if (LegacyStatus(o) == 0 && o.value("type", 0) != 4) {
          --orderCount;
          return refuse("您有未付款或开通中的订单，请稍后再试或将其取消");
        }
      }
      int64_t quantity = body["quantity"].get<int64_t>();
      row["type"] = 1;
      row["quantity"] = quantity;
      row["amount"] = TierPrice(plan, quantity);
      row["subscribe_id"] = plan["id"];
      row["subscribe"] = plan;
      if (body.contains("coupon")) row["coupon"] = body["coupon"];
      if (auto amount = Discounted(body.value("coupon", std::string()), row["amount"].get<int64_t>())) {
        row["coupon_discount"] = row["amount"].get<int64_t>() - *amount;
        row["amount"] = *amount;
      } else {
        --orderCount;
        return refuse(couponRefusal);
      }
      if (body.contains("payment")) row["payment_id"] = body["payment"];
    } else if (target == "/v1/public/order/recharge") {
      if (!body["amount"].is_number_integer() || body["amount"].get<int64_t>() < 1) {
        --orderCount;
        return refuse("Invalid amount");
      }
      row["type"] = 4;
      row["amount"] = body["amount"];
      row["payment_id"] = body.value("payment", ui::Json());
    } else {
      --orderCount;
      return TestHttpServer::Reply(404, "");
    }
    orders.push_back(row);
    return ok({{"order_no", orderNo}});
  }
  std::string Login(const std::map<std::string, std::string>& fields, const std::string&) {
    if (cutSignIns) return std::string();  // the connection ends without a reply
    if (!loginReplyOverride.empty()) return TestHttpServer::Reply(loginStatus, loginReplyOverride);
    auto get = [&](const char* k) {
      auto it = fields.find(k);
      return it == fields.end() ? std::string() : it->second;
    };
    if (get("email") != email || get("password") != password) {
      return TestHttpServer::Reply(kind_ == Kind::v2board ? 400 : 200,
                                   kind_ == Kind::v2board ? R"({"message":"Incorrect email or password"})"
                                                          : R"({"code":20001,"msg":"Incorrect email or password"})");
    }
    ui::Json data{{loginKey, issueToken}};
    ui::Json reply = kind_ == Kind::v2board ? ui::Json{{"data", data}} : ui::Json{{"code", 200}, {"data", data}};
    return TestHttpServer::Reply(200, reply.dump());
  }
  // sendEmailVerify / send_code, register, forget / reset, with the fields of either kind.
  std::string VisitorForm(const std::string& what, std::map<std::string, std::string> f) {
    const bool v2 = kind_ == Kind::v2board;
    auto refuse = [v2](const std::string& text) {
      return v2 ? TestHttpServer::Reply(400, ui::Json{{"message", text}}.dump())
                : TestHttpServer::Reply(200, ui::Json{{"code", 40000}, {"msg", text}}.dump());
    };
    auto ok = [v2](ui::Json data) {
      return TestHttpServer::Reply(200,
                                   (v2 ? ui::Json{{"data", data}} : ui::Json{{"code", 200}, {"data", data}}).dump());
    };
    if (!formRefusal.empty()) return refuse(formRefusal);
    const std::string code = f[v2 ? "email_code" : "code"];
    if (what == "sendEmailVerify" || what == "send_code") return f["email"].empty() ? refuse("email") : ok(true);
    if (what == "register") {
      if (requireEmailCode && code != emailCode) return refuse("Incorrect email code");
      if (requireInvite && f[v2 ? "invite_code" : "invite"] != inviteCode) return refuse("Invitation code required");
      if (registerCaptcha && (f["captcha_id"] != captchaId || f["captcha"] != captchaAnswer))
        return refuse("Wrong captcha");
      if (f["email"] == email) return refuse("Email already registered");
      email = f["email"];
      password = f["password"];
      return ok({{loginKey, issueToken}});
    }
    if (f["email"] != email) return refuse("No such account");
    if (code != emailCode) return refuse("Incorrect email code");
    password = f["password"];
    return ok(true);
  }
  std::string UserInfo(const std::string& request, const char* refusal) {
    if (HeaderOf(request, "Authorization") != validToken) return TestHttpServer::Reply(403, refusal);
    ui::Json user{{"email", email}, {"balance", balance}, {"commission_balance", commissionBalance}};
    if (kind_ == Kind::ppanel) {
      user["id"] = 5;
      user["refer_code"] = invite.referCode;
      user["commission"] = commissionBalance;
      user["created_at"] = 1700000000;
    }
    return TestHttpServer::Reply(200, ui::Json{{"data", user}}.dump());
  }

  Kind kind_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool hold_ = false;
  TestHttpServer server_;  // last: its thread goes first
};

}  // namespace zelk::app::testing
