// A panel's notices reply: a ppanel announcement list converted into notices, and any list
// through the filter for this client, whose result must hold only published notices with a
// client tag, newest first; the statistics counters read from the same input.
#include <cstdint>

#include "app/panel/notice_client.h"
#include "fuzz/check.h"

namespace {

using zelk::ui::Json;
namespace app = zelk::app;

void CheckFiltered(const Json& list) {
  auto kept = app::filterNoticesForCurrentClient(list);
  if (!kept) return;
  int64_t previous = INT64_MAX;
  for (const auto& n : *kept) {
    const Json& show = n["show"];
    ZELK_FUZZ_CHECK((show.is_boolean() && show.get<bool>()) || (show.is_number_integer() && show.get<int64_t>() == 1),
                    "a kept notice is published");
    ZELK_FUZZ_CHECK(app::noticeHasClientTag(n["tags"]), "a kept notice has a client tag");
    int64_t created =
        n.contains("created_at") && n["created_at"].is_number_integer() ? n["created_at"].get<int64_t>() : 0;
    ZELK_FUZZ_CHECK(created <= previous, "newest first");
    previous = created;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json body = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;
  Json rows = app::davive::announcementRowsFromEnvelope(body);
  ZELK_FUZZ_CHECK(rows.is_array(), "the rows are a list");
  for (const auto& n : rows) {
    ZELK_FUZZ_CHECK(n["id"].is_number_integer() && n["tags"].is_array(), "a converted notice has an id and tags");
    ZELK_FUZZ_CHECK(n["show"] == 0 || n["show"] == 1, "show is 0 or 1");
  }
  CheckFiltered(rows);
  CheckFiltered(body);
  if (body.is_object() && body.contains("data")) CheckFiltered(body["data"]);
  if (auto list = app::coerceIntList(body.is_object() && body.contains("data") ? body["data"] : body)) {
    ZELK_FUZZ_CHECK(list->size() <= body.size() || body.is_object(), "one counter per element");
  }
  return 0;
}
