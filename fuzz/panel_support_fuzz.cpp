// A panel's support replies: a knowledge list and article of either kind, tickets (a v2board
// ticket as it is, a ppanel row reshaped first), a traffic record, and the referral replies (invitation
// codes, commission records, a ppanel's commission log and user reshaped first). Readers never fail on
// a shape they do not know except with a text, a reshaped ppanel ticket keeps its statuses in range,
// and reshaped ppanel referral replies always read.
#include <cstdint>
#include <string>

#include "app/panel/invite_client.h"
#include "app/panel/knowledge_client.h"
#include "app/panel/ticket_client.h"
#include "app/panel/traffic_log_client.h"
#include "fuzz/check.h"

namespace app = zelk::app;
using zelk::ui::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json body = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;
  (void)app::knowledgeListFromV2board(body);
  if (auto list = app::knowledgeListFromPpanel(body)) {
    for (const auto& [category, items] : *list) ZELK_FUZZ_CHECK(!category.empty(), "a ppanel category has a name");
  }
  (void)app::knowledgeDetailFromV2board(body, "en");
  (void)app::knowledgeDetailFromPpanel(body, "en");
  (void)app::Ticket::fromJson(body);
  const app::TrafficLog log = app::TrafficLog::fromJson(body);
  ZELK_FUZZ_CHECK(!log.serverRate.empty() || body.contains("server_rate") || body.contains("traffic_ratio"),
                  "a rate without one is 1.0");
  (void)app::InviteCodeResponse::fromJson(body);
  (void)app::CommissionRecordsResponse::fromJson(body);
  ZELK_FUZZ_CHECK(
      app::CommissionRecordsResponse::fromJson(app::davive::commissionLogsEnvelopeToLegacyJson(body)).has_value(),
      "a reshaped commission log reads");
  auto codes = app::InviteCodeResponse::fromJson(app::davive::inviteCodeResponseToLegacyJson(body, body, body));
  ZELK_FUZZ_CHECK(codes && codes->codes.size() <= 1 && codes->stat.size() == 4,
                  "a ppanel has one code at most and four statistics");
  if (body.is_object()) {
    const app::Ticket t = app::Ticket::fromJson(app::ticketFromPpanelRow(body));
    ZELK_FUZZ_CHECK(t.status >= 0 && t.status <= 2, "a reshaped status is 0, 1 or 2");
    ZELK_FUZZ_CHECK(t.replyStatus == 0 || (t.replyStatus == 1 && t.status == 0), "only an open ticket awaits the user");
  }
  return 0;
}
