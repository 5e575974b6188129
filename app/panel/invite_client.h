// The referral programme of either panel kind: the user's invitation codes with the
// statistics, a new code, the commission records, a withdrawal request and a transfer of
// commission into the balance. A ppanel's rows are reshaped into the v2board form first (its
// one code is the user's referral code). Changing calls are never sent twice. Fails with the
// texts the pages show.
#pragma once

#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"
#include "app/panel/davive_http.h"

namespace zelk::app {

struct InviteCode {
  int64_t id = 0, userId = 0;
  std::string code;
  int64_t status = 0, pv = 0, createdAt = 0, updatedAt = 0;
  bool operator==(const InviteCode&) const = default;
};

struct InviteCodeResponse {
  std::vector<InviteCode> codes;
  // [0] users invited, [1] total commission (cents), [2] pending commission (cents), [3] rate (%)
  std::vector<int64_t> stat;
  static ui::Result<InviteCodeResponse> fromJson(const ui::Json& object);
  bool operator==(const InviteCodeResponse&) const = default;
};

struct CommissionRecord {
  int64_t id = 0;
  std::string tradeNo;
  int64_t orderAmount = 0, getAmount = 0, createdAt = 0;  // cents, cents, Unix time
  bool operator==(const CommissionRecord&) const = default;
};

struct CommissionRecordsResponse {
  std::vector<CommissionRecord> data;
  int64_t total = 0;
  static ui::Result<CommissionRecordsResponse> fromJson(const ui::Json& object);
  bool operator==(const CommissionRecordsResponse&) const = default;
};

namespace davive {
// A ppanel commission log envelope as {"data": rows in the v2board form, "total"}.
ui::Json commissionLogsEnvelopeToLegacyJson(const ui::Json& envelope);
// The user's referral code as the one code, the statistics from the affiliate counts, the
// user's commission and the referral percentage (the user's, else the site's).
ui::Json inviteCodeResponseToLegacyJson(const ui::Json& affiliate, const ui::Json& site, const ui::Json& user);
}  // namespace davive

ui::Task<ui::Result<CommissionRecordsResponse>> fetchCommissionDetails(ApiService& api);
ui::Task<ui::Result<InviteCodeResponse>> fetchInviteCodes(ApiService& api, DaviveHttp& davive);
ui::Task<ui::Result<void>> createInviteCode(ApiService& api);
ui::Task<ui::Result<bool>> submitWithdraw(ApiService& api, std::string account, std::string method);
ui::Task<ui::Result<bool>> transferCommission(ApiService& api, int64_t cents);

}  // namespace zelk::app
