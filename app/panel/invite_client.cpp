/*
 * Sends the referral calls of both panel kinds and turns their replies into typed results or texts
 * to show. Each public call runs an inner attempt that checks the token, sends, and judges the
 * reply; its outer half then words a failure with the text that belongs to the call. Reads from a
 * ppanel are first reshaped into the v2board form, so both kinds pass through the same fromJson
 * readers and their type checks. Changes instead go through PpanelChange, which trusts the status,
 * or V2Change, which reads the body. No state is kept here between calls.
 */
#include "app/panel/invite_client.h"

#include <cmath>

#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/json_fields.h"
#include "app/panel/withdraw_config.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

// Refusal carries a text meant for display, from the panel or the translations, while Misread
// marks a reply whose fields have the wrong type. They differ in error kind, State against Format.
ui::Error Refusal(const std::string& text) { return ui::Error::State(text); }
ui::Error Misread(const std::string& text) { return ui::Error::Format(text); }

// true 1, false 0, a number truncated, a whole-number text its value; anything else 0.
int64_t BoolToInt(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Integers are tested before the general number case, since is_number holds for them too and a
  // detour through double would lose digits above 2^53.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  // The text is trimmed before it is read, so "2" gives 2; a text that is no whole number ends as
  // 0 instead of failing.
  if (v.is_string()) return davive::ni(Json(ui::Trim(v.get<std::string>()))).value_or(0);
  return 0;
}

// A number truncated, 0 for none; anything else fails the reading.
ui::Result<int64_t> NumberOrZero(const Json& v, const char* key) {
  // A missing key reaches this as null through Field, so an absent count is 0, while the text "1"
  // fails the reading. Use BoolToInt where texts must pass.
  if (v.is_null()) return int64_t{0};
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  return ui::Fail(Misread(std::string("\"") + key + "\" is not a number"));
}

// Missing or null gives the empty text, but a number is refused and not converted, unlike
// panel_json::TextForm. A code sent as 5 therefore fails the whole reply.
ui::Result<std::string> TextOrEmpty(const Json& v, const char* key) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  return ui::Fail(Misread(std::string("\"") + key + "\" is not a text"));
}

// The envelope check of a v2board reply: its own "message" while "data" is missing.
std::optional<std::string> EnvelopeRefusal(const Json& body) {
  // Both halves are needed, because a message may also accompany good data:
  // {"message":"x","data":null} is refused with "x", while {"message":"ok","data":[]} passes. A
  // body that is not an object passes too, so callers check the shape themselves.
  if (body.is_object() && !panel_json::Field(body, "message").is_null() && panel_json::Field(body, "data").is_null())
    return panel_json::TextForm(body["message"]);
  return std::nullopt;
}

// "data" as a yes or no: booleans, non-zero integers, the text "true" in any case.
bool DataTruth(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  // Of the texts only this word means yes: "TRUE" is true, "1" and "yes" are false. Fractional
  // numbers and null fall through to false as well.
  if (v.is_string()) return ui::Lower(v.get<std::string>()) == "true";
  return false;
}

// Accepting every status leaves the judgement to the callers, which compare statusCode themselves
// and can still take the panel's message from the body of a failed reply.
PanelRequest InviteRead(std::string path) {
  PanelRequest r;
  r.path = std::move(path);
  r.acceptStatus = [](int64_t) { return true; };
  return r;
}

// A form post that changes the balance or files a withdrawal. It starts from InviteRead so that
// V2Change sees error statuses, and sets noRetry because a repeated post could be carried out
// twice.
PanelRequest V2Form(std::string path, std::vector<std::pair<std::string, std::string>> form) {
  PanelRequest r = InviteRead(std::move(path));
  r.method = "POST";
  r.form = std::move(form);
  r.extras["noRetry"] = true;
  return r;
}

// The ppanel user object, or the user-info failure.
ui::Task<ui::Result<Json>> FetchUserRawMap(ApiService& api) {
  // A transport error is passed on unchanged; a status other than 200 and a 200 without a usable
  // object both end in the same user-info text. The caller gets its own copy of the user object.
  auto reply = co_await api.send(DaviveHttp::jsonRequest("GET", "public/user/info"));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  if (reply->statusCode == 200) {
    if (auto user = davive::mapFromEnvelope(reply->data)) co_return *user;
  }
  co_return ui::Fail(Refusal(AppLocalizations::of().getUserInfoFailedServerError()));
}

// "commission" wins whenever it is present, even as 0; the balance field is read only when it is
// missing or null. With commission 100 and commission_balance 300 the result is 100, and an
// unreadable value counts as 0.
int64_t CommissionOf(const Json& user) {
  const Json& commission = panel_json::Field(user, "commission");
  return davive::ni(commission.is_null() ? panel_json::Field(user, "commission_balance") : commission).value_or(0);
}

// A ppanel change judged by its status alone.
ui::Result<bool> PpanelChange(const ui::Result<PanelResponse>& reply, const std::string& serverError) {
  if (!reply) return ui::Fail(reply.error());
  // The body is not looked at on 200. For other statuses the panel's own words come first, and
  // serverError fills in when the body is no object or holds none.
  if (reply->statusCode == 200) return true;
  if (reply->data.is_object()) {
    if (auto words = apiErrorFromBody(reply->data)) return ui::Fail(Refusal(*words));
  }
  return ui::Fail(Refusal(serverError));
}

// A v2board withdrawal or transfer: the envelope check, then "data" as a yes or no.
ui::Result<bool> V2Change(const ui::Result<PanelResponse>& reply, const std::string& serverError) {
  if (!reply) return ui::Fail(reply.error());
  const Json& body = reply->data;
  if (!body.is_object()) return ui::Fail(Refusal(serverError));
  // The refusal is looked for before the status, so a 422 with {"message":"x"} fails with "x" and
  // not with the general text. A 200 with {"data":false} is no failure: it succeeds holding false,
  // and callers must tell the two apart.
  if (auto words = EnvelopeRefusal(body)) return ui::Fail(Refusal(*words));
  if (reply->statusCode == 200 && !panel_json::Field(body, "data").is_null()) return DataTruth(body["data"]);
  return ui::Fail(Refusal(serverError));
}

}  // namespace

ui::Result<InviteCodeResponse> InviteCodeResponse::fromJson(const Json& object) {
  const Json& codes = panel_json::Field(object, "codes");
  const Json& stat = panel_json::Field(object, "stat");
  // Both lists must be there, though either may be empty. One bad entry fails the whole reading,
  // so a caller never gets a partly filled response.
  if (!codes.is_array()) return ui::Fail(Misread("\"codes\" is not a list"));
  if (!stat.is_array()) return ui::Fail(Misread("\"stat\" is not a list"));
  InviteCodeResponse out;
  for (const Json& c : codes) {
    if (!c.is_object()) return ui::Fail(Misread("an invitation code is not an object"));
    InviteCode code;
    // Pairs each key with the address of the member it fills; the first pair is spelled out so
    // that the type of the list can be deduced. The pointers aim into the local code, so the loop
    // has to finish before code is moved into the list.
    for (auto [key, into] : {std::pair{"id", &code.id},
                             {"user_id", &code.userId},
                             {"pv", &code.pv},
                             {"created_at", &code.createdAt},
                             {"updated_at", &code.updatedAt}}) {
      auto n = NumberOrZero(panel_json::Field(c, key), key);
      if (!n) return ui::Fail(n.error());
      *into = *n;
    }
    auto text = TextOrEmpty(panel_json::Field(c, "code"), "code");
    if (!text) return ui::Fail(text.error());
    code.code = *text;
    // Status goes through the lenient reader, unlike the numbers above: true gives 1 and "2" gives
    // 2, where an id of "1" would fail.
    code.status = BoolToInt(panel_json::Field(c, "status"));
    out.codes.push_back(std::move(code));
  }
  for (const Json& s : stat) {
    // Statistics must be real numbers: 2.5 is cut to 2, the text "1" fails. Their position is
    // their meaning, so an entry cannot be skipped, and the list keeps whatever length was sent.
    if (!s.is_number()) return ui::Fail(Misread("a statistic is not a number"));
    out.stat.push_back(s.is_number_integer() ? s.get<int64_t>() : static_cast<int64_t>(s.get<double>()));
  }
  return out;
}

ui::Result<CommissionRecordsResponse> CommissionRecordsResponse::fromJson(const Json& object) {
  // Takes the whole envelope, not its "data", because "total" stands beside the list.
  const Json& data = panel_json::Field(object, "data");
  if (!data.is_array()) return ui::Fail(Misread("\"data\" is not a list"));
  CommissionRecordsResponse out;
  for (const Json& row : data) {
    if (!row.is_object()) return ui::Fail(Misread("a commission record is not an object"));
    auto trade = TextOrEmpty(panel_json::Field(row, "trade_no"), "trade_no");
    if (!trade) return ui::Fail(trade.error());
    // The numbers of a record are read leniently and fall back to 0, so within a row only a
    // trade_no that is neither text nor null can fail the reading.
    out.data.push_back({.id = BoolToInt(panel_json::Field(row, "id")),
                        .tradeNo = *trade,
                        .orderAmount = BoolToInt(panel_json::Field(row, "order_amount")),
                        .getAmount = BoolToInt(panel_json::Field(row, "get_amount")),
                        .createdAt = BoolToInt(panel_json::Field(row, "created_at"))});
  }
  out.total = BoolToInt(panel_json::Field(object, "total"));
  return out;
}

namespace davive {

Json commissionLogsEnvelopeToLegacyJson(const Json& envelope) {
  // Anything but an object becomes an empty page and not an error, in a form that
  // CommissionRecordsResponse::fromJson accepts.
  if (!envelope.is_object()) return Json{{"data", Json::array()}, {"total", 0}};
  Json rows = Json::array();
  int64_t total = 0;
  // Two layouts are understood: "data" as an object with "list" and "total", or an envelope whose
  // rows listFromEnvelope can find. In the first the panel's total is kept even beside an empty
  // list, so "12" with no rows stays 12.
  if (const Json& data = panel_json::Field(envelope, "data"); data.is_object()) {
    if (const Json& list = panel_json::Field(data, "list"); list.is_array()) rows = list;
    total = ni(panel_json::Field(data, "total")).value_or(static_cast<int64_t>(rows.size()));
  } else {
    rows = listFromEnvelope(envelope).value_or(Json::array());
    total = static_cast<int64_t>(rows.size());
  }
  Json out = Json::array();
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const int64_t position = static_cast<int64_t>(out.size()) + 1;
    // order_no comes first, and trade_no is used when it is missing, null or empty. The null test
    // must precede the index, since operator[] on a const object requires the key to exist.
    std::string trade = panel_json::Field(row, "order_no").is_null() ? "" : panel_json::TextForm(row["order_no"]);
    if (trade.empty() && !panel_json::Field(row, "trade_no").is_null()) trade = panel_json::TextForm(row["trade_no"]);
    const Json& amount = panel_json::Field(row, "amount");
    const Json& stamp = panel_json::Field(row, "timestamp");
    // The ppanel names amount and timestamp win over get_amount and created_at. Times are passed
    // on in the unit received: 1700000000000 is not scaled down.
    out.push_back({{"id", ni(panel_json::Field(row, "id")).value_or(position)},
                   {"trade_no", trade},
                   {"order_amount", ni(panel_json::Field(row, "order_amount")).value_or(0)},
                   {"get_amount", ni(amount.is_null() ? panel_json::Field(row, "get_amount") : amount).value_or(0)},
                   {"created_at", ni(stamp.is_null() ? panel_json::Field(row, "created_at") : stamp).value_or(0)}});
  }
  // A total of 0 is replaced by the number of rows kept: two accepted rows with "total":0 give 2.
  if (total == 0) total = static_cast<int64_t>(out.size());
  return Json{{"data", std::move(out)}, {"total", total}};
}

// affiliate and site may be null, as fetchInviteCodes passes them when their reads bring nothing;
// Field then yields null and the figures become 0.
Json inviteCodeResponseToLegacyJson(const Json& affiliate, const Json& site, const Json& user) {
  const int64_t userId = ni(panel_json::Field(user, "id")).value_or(0);
  const std::string code =
      panel_json::Field(user, "refer_code").is_null() ? "" : ui::Trim(panel_json::TextForm(user["refer_code"]));
  Json codes = Json::array();
  // A blank referral code gives an empty list and not an entry with an empty code. The user's id
  // serves as both the code's id and its owner.
  if (!code.empty()) {
    codes.push_back({{"id", userId},
                     {"user_id", userId},
                     {"code", code},
                     {"status", 0},
                     {"pv", 0},
                     {"created_at", ni(panel_json::Field(user, "created_at")).value_or(0)},
                     {"updated_at", ni(panel_json::Field(user, "updated_at")).value_or(0)}});
  }
  int64_t percent = ni(panel_json::Field(user, "referral_percentage")).value_or(0);
  // The user's own rate counts only when positive; 0 or none falls back to the site's. No user
  // rate with a site rate of "15" gives 15, a user rate of 30 stays 30.
  if (percent <= 0) {
    const Json& invite = panel_json::Field(site, "invite");
    percent = invite.is_object() ? ni(panel_json::Field(invite, "referral_percentage")).value_or(0) : 0;
  }
  // The order is the index contract of InviteCodeResponse::stat, so a new figure may only go at
  // the end. Four bare numbers in braces build a JSON array.
  Json stat = {ni(panel_json::Field(affiliate, "registers")).value_or(0),
               ni(panel_json::Field(affiliate, "total_commission")).value_or(0), CommissionOf(user), percent};
  return Json{{"codes", std::move(codes)}, {"stat", std::move(stat)}};
}

}  // namespace davive

ui::Task<ui::Result<CommissionRecordsResponse>> fetchCommissionDetails(ApiService& api) {
  const auto& l = AppLocalizations::of();
  // The lambda is itself a coroutine and reaches api and l through its closure, so the closure is
  // kept in a named local that outlives the co_await below. The other calls follow the same
  // pattern.
  auto attempt = [&]() -> ui::Task<ui::Result<CommissionRecordsResponse>> {
    if (!api.token()) co_return ui::Fail(Refusal(l.notLoggedInCannotGetCommission()));
    PanelRequest r = InviteRead("/user/invite/details");
    if (api.isDavive()) {
      r = DaviveHttp::jsonRequest("GET", "public/user/commission_log");
      // Only the first page of 50 is asked for, so the total may be larger than the number of
      // records returned.
      r.query = {{"page", "1"}, {"size", "50"}};
    }
    auto reply = co_await api.send(std::move(r));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    if (reply->statusCode != 200)
      co_return ui::Fail(Refusal(l.getCommissionFailed() + ": HTTP " + std::to_string(reply->statusCode)));
    if (reply->body.empty() || reply->data.is_null()) co_return ui::Fail(Refusal(l.getCommissionFailedEmptyResponse()));
    const Json& body = reply->data;
    // Only a v2board body has to be an object here; for a ppanel the reshaping turns any other
    // body into an empty list.
    if (!api.isDavive() && !body.is_object()) co_return ui::Fail(Refusal(l.getCommissionFailed()));
    if (auto words = EnvelopeRefusal(body)) co_return ui::Fail(Refusal(*words));
    auto records =
        CommissionRecordsResponse::fromJson(api.isDavive() ? davive::commissionLogsEnvelopeToLegacyJson(body) : body);
    if (!records) co_return ui::Fail(ui::Error::Format(records.error().Message()));
    co_return records;
  };
  auto result = co_await attempt();
  if (!result) co_return ui::Fail(handleError(result.error(), l.getCommissionFailed()));
  co_return result;
}

ui::Task<ui::Result<InviteCodeResponse>> fetchInviteCodes(ApiService& api, DaviveHttp& davive) {
  const auto& l = AppLocalizations::of();
  auto attempt = [&]() -> ui::Task<ui::Result<InviteCodeResponse>> {
    if (!api.token()) co_return ui::Fail(Refusal(l.notLoggedInCannotGetInviteCode()));
    if (api.isDavive()) {
      auto user = co_await FetchUserRawMap(api);
      if (!user) co_return ui::Fail(std::move(user.error()));
      auto counts = co_await api.send(DaviveHttp::jsonRequest("GET", "public/user/affiliate/count"));
      if (!counts) co_return ui::Fail(std::move(counts.error()));
      Json affiliate;
      // Missing counts do not stop the page: a 200 without a usable object, or an error status
      // without words, leaves affiliate null and its figures 0. An error status with the panel's
      // words does fail the call.
      if (counts->statusCode == 200) {
        affiliate = davive::mapFromEnvelope(counts->data).value_or(Json());
      } else if (auto words = counts->data.is_object() ? apiErrorFromBody(counts->data) : std::nullopt) {
        co_return ui::Fail(Refusal(*words));
      }
      // A failed site read is tolerated, because the site matters only for the rate of a user
      // without one; that rate is then 0.
      auto site = co_await davive.loadSiteConfigForWithdraw();
      auto read =
          InviteCodeResponse::fromJson(davive::inviteCodeResponseToLegacyJson(affiliate, site ? *site : Json(), *user));
      if (!read) co_return ui::Fail(ui::Error::Format(read.error().Message()));
      co_return read;
    }
    auto reply = co_await api.send(InviteRead("/user/invite/fetch"));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    if (reply->statusCode != 200)
      co_return ui::Fail(Refusal(l.getInviteCodeFailed() + ": HTTP " + std::to_string(reply->statusCode)));
    if (reply->body.empty() || reply->data.is_null()) co_return ui::Fail(Refusal(l.getInviteCodeFailedEmptyResponse()));
    const Json& body = reply->data;
    if (!body.is_object()) co_return ui::Fail(Refusal(l.getInviteCodeFailedFormatError()));
    // Checked before the tests on "data", so that the panel's own reason is shown and not the
    // general text for empty data.
    if (auto words = EnvelopeRefusal(body)) co_return ui::Fail(Refusal(*words));
    const Json& data = panel_json::Field(body, "data");
    if (data.is_null()) co_return ui::Fail(Refusal(l.getInviteCodeFailedEmptyData()));
    if (!data.is_object()) co_return ui::Fail(Refusal(l.getInviteCodeFailedFormatError()));
    // Absent keys get their own translated text here; fromJson would report them merely as not
    // being lists.
    if (!data.contains("codes") || !data.contains("stat"))
      co_return ui::Fail(Refusal(l.getInviteCodeFailedMissingFields()));
    auto read = InviteCodeResponse::fromJson(data);
    if (!read) co_return ui::Fail(ui::Error::Format(read.error().Message()));
    co_return read;
  };
  auto result = co_await attempt();
  if (!result) co_return ui::Fail(handleError(result.error(), l.getInviteCodeFailed()));
  co_return result;
}

ui::Task<ui::Result<void>> createInviteCode(ApiService& api) {
  const auto& l = AppLocalizations::of();
  auto attempt = [&]() -> ui::Task<ui::Result<void>> {
    if (!api.token()) co_return ui::Fail(Refusal(l.notLoggedInCannotCreateInviteCode()));
    if (api.isDavive()) {
      // A ppanel account has one code, its referral code: nothing is made.
      auto user = co_await FetchUserRawMap(api);
      if (!user) co_return ui::Fail(std::move(user.error()));
      const Json& code = panel_json::Field(*user, "refer_code");
      if (code.is_null() || ui::Trim(panel_json::TextForm(code)).empty())
        co_return ui::Fail(Refusal(l.createInviteCodeFailed()));
      co_return ui::Result<void>{};
    }
    auto reply = co_await api.send(InviteRead("/user/invite/save"));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    const Json& body = reply->data;
    // Read ahead of the status and shape checks, so that each failure below can prefer the panel's
    // words. Field gives null for a body that is no object.
    const Json& message = panel_json::Field(body, "message");
    if (reply->statusCode != 200) {
      co_return ui::Fail(
          Refusal(!message.is_null() ? panel_json::TextForm(message) : l.serverErrorWithStatus(reply->statusCode)));
    }
    if (!body.is_object()) co_return ui::Fail(Refusal(l.createInviteCodeFailedEmptyResponse()));
    const Json& data = panel_json::Field(body, "data");
    if (data.is_null())
      co_return ui::Fail(
          Refusal(!message.is_null() ? panel_json::TextForm(message) : l.createInviteCodeFailedInvalidResponse()));
    // Only the JSON value true counts as made; 1 or the text "true" is a failure here, unlike in
    // DataTruth.
    if (data == Json(true)) co_return ui::Result<void>{};
    co_return ui::Fail(Refusal(!message.is_null() ? panel_json::TextForm(message) : l.createInviteCodeFailed()));
  };
  auto result = co_await attempt();
  if (!result) co_return ui::Fail(handleError(result.error(), l.createInviteCodeFailed()));
  co_return result;
}

ui::Task<ui::Result<bool>> submitWithdraw(ApiService& api, std::string account, std::string method) {
  const auto& l = AppLocalizations::of();
  auto attempt = [&]() -> ui::Task<ui::Result<bool>> {
    if (!api.token()) co_return ui::Fail(Refusal(l.notLoggedInCannotSubmitWithdraw()));
    if (!api.isDavive()) {
      co_return V2Change(co_await api.send(V2Form("/user/ticket/withdraw",
                                                  {{"withdraw_account", account}, {"withdraw_method", method}})),
                         l.submitWithdrawFailedServerError());
    }
    // A ppanel withdraws the whole commission balance.
    auto user = co_await FetchUserRawMap(api);
    if (!user) co_return ui::Fail(std::move(user.error()));
    const int64_t amount = CommissionOf(*user);
    // Less than one cent is refused before anything is sent.
    if (amount < 1) co_return ui::Fail(Refusal(l.withdrawFailed()));
    PanelRequest r = DaviveHttp::jsonRequest("POST", "public/user/commission_withdraw", /*mutating=*/true);
    // The request has no separate fields for method and account, so they travel in one text:
    // method "bank" and account "123" give "bank: 123".
    r.body = Json{{"amount", amount}, {"content", method + ": " + account}};
    co_return PpanelChange(co_await api.send(std::move(r)), l.submitWithdrawFailedServerError());
  };
  auto result = co_await attempt();
  if (!result) {
    // The client's own failures say nothing the user can act on here.
    if (result.error().As<PanelTransportError>() || result.error().Kind() == ui::ErrorKind::kFault) {
      co_return ui::Fail(Refusal(l.getApiRequestFailed()));
    }
    co_return ui::Fail(handleError(result.error(), l.submitWithdrawFailed()));
  }
  co_return result;
}

ui::Task<ui::Result<bool>> transferCommission(ApiService& api, int64_t cents) {
  const auto& l = AppLocalizations::of();
  auto attempt = [&]() -> ui::Task<ui::Result<bool>> {
    if (!api.token()) co_return ui::Fail(Refusal(l.notLoggedInCannotTransfer()));
    if (api.isDavive()) {
      // For a ppanel an amount below one cent is answered with false, not a failure, and nothing
      // is sent. The v2board branch leaves judging the amount to the panel.
      if (cents < 1) co_return false;
      PanelRequest r = DaviveHttp::jsonRequest("POST", "public/user/commission_withdraw", /*mutating=*/true);
      // This is the same endpoint as in submitWithdraw; the content text alone marks the request
      // as a transfer, so it must stay exactly as written.
      r.body = Json{{"amount", cents}, {"content", "transfer_to_balance"}};
      co_return PpanelChange(co_await api.send(std::move(r)), l.transferCommissionFailedServerError());
    }
    auto answer = V2Change(co_await api.send(V2Form("/user/transfer", {{"transfer_amount", std::to_string(cents)}})),
                           l.transferCommissionFailedServerError());
    // The answer can succeed and still hold false, so both tests are needed before success is
    // logged.
    if (answer && *answer) ui::commonPrint().log("划转佣金成功");
    co_return answer;
  };
  auto result = co_await attempt();
  if (!result) co_return ui::Fail(handleError(result.error(), l.transferCommissionFailed()));
  co_return result;
}

}  // namespace zelk::app
