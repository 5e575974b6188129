// The referral side of the tests' own panel, for either kind: the invitation codes with their
// statistics (a ppanel's one referral code and affiliate counts), a new code, the commission
// records, withdrawals and transfers into the balance. Part of test_panel.h, whose request
// helpers it uses; it answers while the test panel holds its lock and moves the panel's
// balances as a panel would.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/error/error.h"
#include "app/http/test_server.h"

namespace zelk::app::testing {

class InviteDesk {
 public:
  // v2board's codes; a ppanel shows only referCode.
  ui::Json codes = ui::Json::parse(
      R"([{"id":1,"user_id":5,"code":"ZK7Q2M","status":0,"pv":4,"created_at":1700000000,"updated_at":1700000000}])");
  std::string referCode = "ZKREF42";
  int64_t invited = 3, totalCommission = 12345, ratePercent = 20;
  // The commission records, v2board's form (ppanel's rows are made from them).
  ui::Json records =
      ui::Json::parse(R"([{"id":11,"trade_no":"T11","order_amount":10000,"get_amount":2000,"created_at":1700000000},)"
                      R"({"id":12,"trade_no":"T12","order_amount":5050,"get_amount":1010,"created_at":1700086400}])");
  struct Withdrawal {
    std::string account, method;
    int64_t amount = 0;  // ppanel: the whole commission balance
  };
  std::vector<Withdrawal> withdrawals;
  std::vector<int64_t> transfers;  // cents
  int creates = 0;

  // The answer to a referral path, none for any other path; the balances move with transfers.
  std::optional<std::string> Answer(bool ppanel, const std::string& target, const std::string& request, bool authorized,
                                    int64_t& balance, int64_t& commission) {
    const bool v2 = !ppanel && (target.starts_with("/api/v1/user/invite/") ||
                                target == "/api/v1/user/ticket/withdraw" || target == "/api/v1/user/transfer");
    const bool pp = ppanel && (target == "/v1/public/user/affiliate/count" ||
                               target.starts_with("/v1/public/user/commission_log") ||
                               target == "/v1/public/user/commission_withdraw");
    if (!v2 && !pp) return std::nullopt;
    if (!authorized)
      return ppanel ? TestHttpServer::Reply(401, R"({"code":401,"msg":"Unauthorized"})")
                    : TestHttpServer::Reply(403, R"({"message":"未登录"})");
    auto ok = [&](ui::Json data) {
      return TestHttpServer::Reply(
          200,
          (ppanel ? ui::Json{{"code", 200}, {"data", std::move(data)}} : ui::Json{{"data", std::move(data)}}).dump());
    };
    if (target == "/api/v1/user/invite/fetch")
      return ok({{"codes", codes}, {"stat", {invited, totalCommission, commission, ratePercent}}});
    if (target == "/api/v1/user/invite/save") {
      ++creates;
      if (codes.size() >= 10) return TestHttpServer::Reply(400, R"({"message":"Too many codes"})");
      const int64_t id = static_cast<int64_t>(codes.size()) + 1;
      codes.push_back({{"id", id},
                       {"user_id", 5},
                       {"code", "ZKNEW" + std::to_string(id)},
                       {"status", 0},
                       {"pv", 0},
                       {"created_at", 1700100000},
                       {"updated_at", 1700100000}});
      return ok(true);
    }
    if (target == "/api/v1/user/invite/details") {
      return TestHttpServer::Reply(200, ui::Json{{"data", records}, {"total", records.size()}}.dump());
    }
    if (target == "/v1/public/user/affiliate/count")
      return ok({{"registers", invited}, {"total_commission", totalCommission}});
    if (target.starts_with("/v1/public/user/commission_log")) {
      if (target != "/v1/public/user/commission_log?page=1&size=50")
        return TestHttpServer::Reply(200, R"({"code":400,"msg":"bad query"})");
      ui::Json rows = ui::Json::array();
      for (const auto& r : records) {
        rows.push_back({{"id", r["id"]},
                        {"order_no", r["trade_no"]},
                        {"order_amount", r["order_amount"]},
                        {"amount", r["get_amount"]},
                        {"timestamp", ui::Json(r["created_at"].get<int64_t>() * 1000)}});
      }
      return ok({{"list", rows}, {"total", rows.size()}});
    }
    const auto fields = ppanel ? JsonFields(BodyOf(request)) : FormOf(BodyOf(request));
    auto field = [&](const char* k) {
      auto it = fields.find(k);
      return it == fields.end() ? std::string() : it->second;
    };
    auto refuse = [&](const char* text) {
      return ppanel ? TestHttpServer::Reply(400, ui::Json{{"code", 400}, {"msg", text}}.dump())
                    : TestHttpServer::Reply(200, ui::Json{{"message", text}}.dump());
    };
    const bool transfer = target == "/api/v1/user/transfer" || field("content") == "transfer_to_balance";
    if (transfer) {
      const int64_t cents = std::atoll(field(ppanel ? "amount" : "transfer_amount").c_str());
      if (cents < 1 || cents > commission) return refuse("Insufficient commission");
      transfers.push_back(cents);
      commission -= cents;
      balance += cents;
      return ok(true);
    }
    if (ppanel) {
      const std::string content = field("content");
      const size_t colon = content.find(": ");
      if (colon == std::string::npos) return refuse("bad content");
      withdrawals.push_back({content.substr(colon + 2), content.substr(0, colon), std::atoll(field("amount").c_str())});
    } else {
      if (field("withdraw_account").empty()) return refuse("Account required");
      withdrawals.push_back({field("withdraw_account"), field("withdraw_method"), 0});
    }
    return ok(true);
  }
};

}  // namespace zelk::app::testing
