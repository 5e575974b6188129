// The support side of the tests' own panel, for either kind: the knowledge base (articles by
// category, one article's body) and the tickets (the list, one conversation, replies and
// closing) as each kind serves them. Part of test_panel.h, whose request helpers it uses; it
// answers while the test panel holds its lock, and the tests change its records as they go.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/error/error.h"
#include "app/http/test_server.h"

namespace zelk::app::testing {

// Serves tickets, gift cards, traffic records and articles from in-memory records, keeping one set
// of data and shaping it per request as v2board or ppanel expects. Answer tries tickets, then gift
// cards, then its own paths, and returns nullopt for a path none of them claims. Replies, new
// tickets, closings and redemptions change the shared records, so later answers show them, while
// public counters and logs let a test check what arrived. There is no locking here: the caller
// must keep requests and direct changes to the records apart.
class SupportDesk {
 public:
  // Articles: id, category, title, body, updated_at (Unix seconds).
  ui::Json articles = ui::Json::parse(
      R"([{"id":1,"category":"Start","title":"First steps","body":"<p>Hello</p>","updated_at":1700000000},)"
      R"({"id":2,"category":"Start","title":"Second steps","body":"# Two","updated_at":1700000100},)"
      R"({"id":3,"category":"Billing","title":"Paying","body":"plain","updated_at":1700000200}])");

  // Tickets in the v2board form, with their messages (oldest first).
  ui::Json tickets = ui::Json::parse(
      R"([{"id":7,"subject":"Cannot connect","level":2,"status":0,"reply_status":1,"created_at":1700000000,"updated_at":1700000300,)"
      R"("message":[{"id":1,"message":"Nothing connects since today","is_me":true,"created_at":1700000000},)"
      R"({"id":2,"message":"Which node do you use?","is_me":false,"created_at":1700000300}]},)"
      R"({"id":8,"subject":"Invoice","level":0,"status":1,"reply_status":0,"created_at":1690000000,"updated_at":1690000000,)"
      R"("message":[{"id":3,"message":"Please send the invoice","is_me":true,"created_at":1690000000}]}])");
  // Support answers the ticket (its reply awaits the user).
  void AddSupportReply(int64_t id, const std::string& text) {
    // An unknown id is ignored silently, and a closed ticket still gets the reply, since status is
    // not checked. The message id comes from the count so far: ticket 7 with its two messages gets
    // 102. updated_at stays as it was.
    if (ui::Json* t = TicketOf(std::to_string(id))) {
      (*t)["message"].push_back(
          {{"id", (*t)["message"].size() + 100}, {"message", text}, {"is_me", false}, {"created_at", 1700001000}});
      (*t)["reply_status"] = 1;
    }
  }

  // Gift cards by code with the cents they add to the balance; each redeems once. The paths
  // redeemed, in order.
  std::map<std::string, int64_t> giftCards{{"GIFT-100", 1000}};
  // Holds the paths of authorized attempts, including those whose code was then refused.
  std::vector<std::string> redeemedAt;
  // Sum of the cents of redeemed cards; refused codes leave it alone.
  int64_t credited = 0;

  // The daily traffic records, v2board's form (ppanel's rows are made from them).
  ui::Json trafficLogs = ui::Json::parse(R"([{"u":1024,"d":1048576,"record_at":1700000000,"server_rate":"1.5"},)"
                                         R"({"u":1023,"d":0,"record_at":1699913600}])");

  // The answer to a support path, none for any other path. `authorized`: the request carries
  // the session's token.
  std::optional<std::string> Answer(bool ppanel, const std::string& target, const std::string& request,
                                    bool authorized) {
    // Each helper returns nullopt for a path outside its own, which lets the next one try. Once a
    // helper claims the path, its reply is final, even when it is an error.
    if (auto ticket = TicketAnswer(ppanel, target, request, authorized)) return ticket;
    if (auto gift = GiftAnswer(ppanel, target, request, authorized)) return gift;
    // v2board refuses a missing token with HTTP 403, ppanel with 401 and the same code in the
    // body.
    if (!ppanel && target == "/api/v1/user/stat/getTrafficLog") {
      if (!authorized) return TestHttpServer::Reply(403, R"({"message":"未登录"})");
      return TestHttpServer::Reply(200, ui::Json{{"data", trafficLogs}}.dump());
    }
    // The question mark is part of the prefix, so the path without a query is not claimed.
    if (ppanel && target.starts_with("/v1/public/user/traffic_stats?")) {
      if (!authorized) return TestHttpServer::Reply(401, R"({"code":401,"msg":"Unauthorized"})");
      // Only subscription 41 over 30 days is accepted. The refusal travels in the body as code 400
      // under HTTP 200, so a client has to read the body to notice it.
      if (Query(target, "user_subscribe_id") != "41" || Query(target, "days") != "30")
        return TestHttpServer::Reply(200, R"({"code":400,"msg":"bad query"})");
      ui::Json rows = ui::Json::array();
      for (const auto& t : trafficLogs) {
        // Rates stay strings. The second default record has no server_rate, so its row gets "1.0",
        // while the first keeps "1.5".
        rows.push_back({{"upload", t["u"]},
                        {"download", t["d"]},
                        {"timestamp", t["record_at"]},
                        {"traffic_ratio", t.value("server_rate", "1.0")}});
      }
      return TestHttpServer::Reply(200, ui::Json{{"code", 200}, {"data", {{"list", rows}}}}.dump());
    }
    if (!ppanel && target.starts_with("/api/v1/user/knowledge/fetch?")) {
      if (!authorized) return TestHttpServer::Reply(403, R"({"message":"未登录"})");
      const std::string id = Query(target, "id");
      // A missing id and an empty one both ask for the list.
      if (id.empty()) return TestHttpServer::Reply(200, ui::Json{{"data", V2List()}}.dump());
      const ui::Json* a = Article(id);
      if (!a) return TestHttpServer::Reply(200, R"({"message":"文章不存在"})");
      // Works on a copy, so the language echoed from the query does not end up in the stored
      // article.
      ui::Json data = *a;
      data["language"] = Query(target, "language");
      return TestHttpServer::Reply(200, ui::Json{{"data", data}}.dump());
    }
    if (ppanel && (target == "/v1/public/document/list" || target.starts_with("/v1/public/document/detail?"))) {
      if (!authorized) return TestHttpServer::Reply(401, R"({"code":401,"msg":"Unauthorized"})");
      if (target == "/v1/public/document/list") {
        ui::Json rows = ui::Json::array();
        for (const auto& a : articles) {
          // The list leaves the body out; it is sent by the detail path, as content. The category
          // travels in tags.
          rows.push_back({{"id", a["id"]},
                          {"title", a["title"]},
                          {"tags", {a["category"]}},
                          {"show", true},
                          {"updated_at", a["updated_at"]}});
        }
        return TestHttpServer::Reply(
            200, ui::Json{{"code", 200}, {"data", {{"list", rows}, {"total", rows.size()}}}}.dump());
      }
      // A detail request without an id looks up the empty string, which matches no article and
      // gives code 404 under HTTP 200.
      const ui::Json* a = Article(Query(target, "id"));
      if (!a) return TestHttpServer::Reply(200, R"({"code":404,"msg":"not found"})");
      ui::Json row{{"id", (*a)["id"]},           {"title", (*a)["title"]}, {"content", (*a)["body"]},
                   {"tags", {(*a)["category"]}}, {"show", true},           {"updated_at", (*a)["updated_at"]}};
      return TestHttpServer::Reply(200, ui::Json{{"code", 200}, {"data", row}}.dump());
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> GiftAnswer(bool ppanel, const std::string& target, const std::string& request,
                                        bool authorized) {
    const std::string base = ppanel ? "/v1/public/user/" : "/api/v1/user/";
    // The two paths differ in the field that names the code (giftcard or code) and in the shape of
    // the reply; both exist for either kind of panel.
    const bool older = target == base + "redeemgiftcard", newer = target == base + "gift-card/redeem";
    if (!older && !newer) return std::nullopt;
    if (!authorized) return TestHttpServer::Reply(ppanel ? 401 : 403, R"({"message":"未登录"})");
    const auto fields = ppanel ? JsonFields(BodyOf(request)) : FormOf(BodyOf(request));
    const auto it = fields.find(older ? "giftcard" : "code");
    // A missing field becomes an empty code and goes through the same lookup as a wrong one.
    const std::string code = it == fields.end() ? "" : it->second;
    // Recorded before the lookup, so a test can see which paths were tried even when the card is
    // refused.
    redeemedAt.push_back(target);
    const auto card = giftCards.find(code);
    if (card == giftCards.end()) {
      return older ? TestHttpServer::Reply(200, R"({"message":"The gift card does not exist"})")
                   : TestHttpServer::Reply(200, R"({"status":"fail","message":"The gift card does not exist"})");
    }
    // The amount must be read before erase, which invalidates the iterator. Erasing is what makes
    // a card redeem once: GIFT-100 raises credited to 1000, and a second try finds no card and
    // adds nothing.
    credited += card->second;
    giftCards.erase(card);
    return older ? TestHttpServer::Reply(200, R"({"data":true})")
                 : TestHttpServer::Reply(200, R"({"status":"success"})");
  }
  std::optional<std::string> TicketAnswer(bool ppanel, const std::string& target, const std::string& request,
                                          bool authorized) {
    // The prefix must fit the kind of panel. After this check the full path alone tells the kind,
    // so the comparisons below don't test ppanel again.
    const bool v2 = !ppanel && target.starts_with("/api/v1/user/ticket/");
    const bool pp = ppanel && target.starts_with("/v1/public/ticket/");
    if (!v2 && !pp) return std::nullopt;
    if (!authorized)
      return ppanel ? TestHttpServer::Reply(401, R"({"code":401,"msg":"Unauthorized"})")
                    : TestHttpServer::Reply(403, R"({"message":"未登录"})");
    // Wraps the data in the success envelope of the kind: ppanel adds code 200 beside data,
    // v2board has data alone.
    auto ok = [&](ui::Json data) {
      return TestHttpServer::Reply(
          200,
          (ppanel ? ui::Json{{"code", 200}, {"data", std::move(data)}} : ui::Json{{"data", std::move(data)}}).dump());
    };
    // The ppanel list matches with its exact query; another page or size runs on to the 404 at the
    // end.
    if (target == "/api/v1/user/ticket/fetch" || target == "/v1/public/ticket/list?page=1&size=100") {
      ui::Json rows = ui::Json::array();
      for (const auto& t : tickets) rows.push_back(ppanel ? PpanelRow(t) : t);
      return ppanel ? ok({{"list", rows}, {"total", rows.size()}}) : ok(rows);
    }
    if (target.starts_with("/api/v1/user/ticket/fetch?id=") || target.starts_with("/v1/public/ticket/detail?id=")) {
      ui::Json* t = TicketOf(Query(target, "id"));
      if (!t)
        return TestHttpServer::Reply(200,
                                     ppanel ? R"({"code":404,"msg":"工单不存在"})" : R"({"message":"工单不存在"})");
      return ok(ppanel ? PpanelRow(*t) : *t);
    }
    const std::map<std::string, std::string> fields = ppanel ? JsonFields(BodyOf(request)) : FormOf(BodyOf(request));
    auto field = [&](const char* k) {
      auto it = fields.find(k);
      return it == fields.end() ? std::string() : it->second;
    };
    if (target == "/api/v1/user/ticket/reply" || target == "/v1/public/ticket/follow") {
      ui::Json* t = TicketOf(field(ppanel ? "ticket_id" : "id"));
      const std::string text = field(ppanel ? "content" : "message");
      // Status 0 is the one state that takes replies, so the default ticket 8, with status 1,
      // refuses them, as does a ticket that was closed meanwhile.
      if (!t || (*t)["status"] != 0 || text.empty())
        return TestHttpServer::Reply(200, ppanel ? R"({"code":400,"msg":"refused"})" : R"({"message":"refused"})");
      (*t)["message"].push_back(
          {{"id", (*t)["message"].size() + 100}, {"message", text}, {"is_me", true}, {"created_at", 1700002000}});
      (*t)["reply_status"] = 0;
      // Counts accepted replies; refused ones returned above.
      ++replies;
      return ok(true);
    }
    // ppanel uses one path for opening and closing, so the request's method decides: POST opens,
    // PUT closes.
    if (target == "/api/v1/user/ticket/save" || (target == "/v1/public/ticket/" && request.starts_with("POST "))) {
      const std::string subject = field(ppanel ? "title" : "subject"), text = field(ppanel ? "description" : "message");
      if (subject.empty() || text.empty())
        return TestHttpServer::Reply(200, ppanel ? R"({"code":400,"msg":"refused"})" : R"({"message":"refused"})");
      // Taken before created grows: the first new ticket gets 100 and its message 1000, the second
      // 101 and 1010.
      const int64_t id = 100 + static_cast<int64_t>(created.size());
      // A missing or non-numeric level reads as 0.
      const int64_t level = ppanel ? 0 : std::atoll(field("level").c_str());
      created.push_back({{"subject", subject}, {"level", ppanel ? ui::Json() : ui::Json(level)}, {"message", text}});
      ui::Json first{{"id", id * 10}, {"message", text}, {"is_me", true}, {"created_at", 1700003000}};
      ui::Json row{{"id", id},
                   {"subject", subject},
                   {"level", level},
                   {"status", 0},
                   {"reply_status", 0},
                   {"created_at", 1700003000},
                   {"updated_at", 1700003000},
                   {"message", ui::Json::array({first})}};
      // New tickets go to the front, so the list shows the latest first. The insert can invalidate
      // pointers obtained from TicketOf.
      tickets.insert(tickets.begin(), std::move(row));
      return ok(true);
    }
    if (target == "/api/v1/user/ticket/close" || (target == "/v1/public/ticket/" && request.starts_with("PUT "))) {
      ui::Json* t = TicketOf(field("id"));
      if (!t)
        return TestHttpServer::Reply(200, ppanel ? R"({"code":400,"msg":"refused"})" : R"({"message":"refused"})");
      (*t)["status"] = 1;
      // Closing a ticket that is already closed succeeds and counts again.
      ++closes;
      return ok(true);
    }
    // An unknown path under the ticket prefix ends here with 404 instead of nullopt, so Answer
    // looks no further.
    return TestHttpServer::Reply(404, "");
  }
  // A ticket as a ppanel lists it: its first message as the description, the rest followed up.
  static ui::Json PpanelRow(const ui::Json& t) {
    ui::Json follow = ui::Json::array();
    const ui::Json& messages = t["message"];
    // Starts at 1 because message 0 becomes the description. Ticket 7 gives one follow row, from
    // "admin"; a ticket without messages gives an empty list and an empty description.
    for (size_t i = 1; i < messages.size(); ++i) {
      follow.push_back({{"id", messages[i]["id"]},
                        {"from", messages[i]["is_me"] == true ? "user" : "admin"},
                        {"content", messages[i]["message"]},
                        {"created_at", messages[i]["created_at"]}});
    }
    return {{"id", t["id"]},
            {"title", t["subject"]},
            {"description", messages.empty() ? ui::Json("") : messages[0]["message"]},
            {"status", t["status"]},
            {"follow", follow},
            {"created_at", t["created_at"]},
            {"updated_at", t["updated_at"]}};
  }
  // Compares ids as text, so a malformed id simply matches nothing and "07" does not find ticket
  // 7. The pointer leads into tickets and holds only until that array changes.
  ui::Json* TicketOf(const std::string& id) {
    for (auto& t : tickets) {
      if (std::to_string(t.value("id", int64_t{0})) == id) return &t;
    }
    return nullptr;
  }

 public:
  int replies = 0, closes = 0;
  ui::Json created = ui::Json::array();  // the new tickets' fields as sent, level null from a ppanel

 private:
  // Returns the value of the first matching pair as sent, without percent-decoding, and an empty
  // string when the key is absent. Matching the key with its equals sign keeps "id" from taking
  // the value of a longer key such as "idx".
  static std::string Query(const std::string& target, const std::string& key) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return "";
    std::string rest = target.substr(q + 1);
    size_t start = 0;
    while (start < rest.size()) {
      size_t end = rest.find('&', start);
      const std::string pair = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
      // The last pair must stop the loop here: npos + 1 wraps to 0 and the scan would start over
      // without end.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return "";
  }
  const ui::Json* Article(const std::string& id) const {
    for (const auto& a : articles) {
      if (std::to_string(a.value("id", int64_t{0})) == id) return &a;
    }
    return nullptr;
  }
  // Groups the articles by category, without their bodies, keeping their order within each one: by
  // default Start holds 1 and 2, Billing holds 3.
  ui::Json V2List() const {
    ui::Json out = ui::Json::object();
    for (const auto& a : articles) {
      const std::string category = a.value("category", std::string());
      if (!out.contains(category)) out[category] = ui::Json::array();
      out[category].push_back(
          {{"id", a["id"]}, {"category", category}, {"title", a["title"]}, {"updated_at", a["updated_at"]}});
    }
    return out;
  }
};

}  // namespace zelk::app::testing
