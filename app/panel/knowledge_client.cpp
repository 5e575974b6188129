/*
 * Fetches the help articles of either panel kind, as a list grouped by category or as one
 * document. A fetch builds its request with KbGet, sends it, lets KbChecked reject unusable
 * replies, and hands the whole body to the reader for the panel kind. Failures found after sending
 * pass through handleError with the call's own text. The readers need no service and hold no
 * state; they replace odd field values with defaults, and fail only when the data as a whole is
 * unusable or hidden.
 */
#include "app/panel/knowledge_client.h"

#include <algorithm>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_http.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

ui::Error KbFailure(const std::string& text) { return ui::Error::State(text); }

std::optional<int64_t> KbInteger(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bounds lie just inside the int64 range of about 9.223e18, because casting a double
    // outside it is undefined. NaN fails both comparisons and gives no value, as a text does; 1.9
    // gives 1.
    if (d > -9.2e18 && d < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// A value of another type reads as empty, so one odd field does not cost the whole article.
std::string KbText(const Json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// A ppanel document's category: its first tag's name, "默认" without one.
std::string KbCategoryOf(const Json& row) {
  const Json& tags = panel_json::Field(row, "tags");
  if (tags.is_array() && !tags.empty()) {
    const Json& first = tags.front();
    std::string name;
    if (first.is_object()) {
      // The first key that holds a text wins, in this order: {"name":5,"title":"Setup"} gives
      // "Setup". An empty text also ends the search, and the default category is used then.
      for (const char* key : {"name", "title", "label"}) {
        if (panel_json::Field(first, key).is_string()) {
          name = panel_json::Field(first, key).get<std::string>();
          break;
        }
      }
    } else if (first.is_string()) {
      name = ui::Trim(first.get<std::string>());
    }
    if (!name.empty()) return name;
  }
  return "默认";
}

// Null reads as hidden. Callers therefore test that "show" exists before asking, which keeps a
// document without the field visible.
bool KbShown(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const std::string t = ui::Lower(ui::Trim(v.get<std::string>()));
    return t == "1" || t == "true" || t == "yes" || t == "on";
  }
  return false;
}

// The checks both kinds share: the status, an empty body, a body that is not a map.
ui::Result<Json> KbChecked(const ui::Result<PanelResponse>& reply, const std::string& failed, const std::string& empty,
                           const std::string& format) {
  // The order decides which text is shown: transport error, then status, as in "...: HTTP 404",
  // then empty body, then wrong shape. On success the caller gets a copy of the parsed body.
  if (!reply) return ui::Fail(reply.error());
  if (reply->statusCode != 200) return ui::Fail(KbFailure(failed + ": HTTP " + std::to_string(reply->statusCode)));
  if (reply->body.empty() || reply->data.is_null()) return ui::Fail(KbFailure(empty));
  if (!reply->data.is_object()) return ui::Fail(KbFailure(format));
  return reply->data;
}

PanelRequest KbGet(ApiService& api, const std::string& v2Path, const std::string& ppanelPath) {
  PanelRequest r = api.isDavive() ? DaviveHttp::jsonRequest("GET", ppanelPath) : PanelRequest{};
  if (!api.isDavive()) r.path = v2Path;
  // Set for both kinds, so that an error status comes back as a reply for KbChecked to judge.
  r.acceptStatus = [](int64_t) { return true; };
  return r;
}

}  // namespace

ui::Result<KnowledgeListResponse> knowledgeListFromV2board(const Json& body) {
  const auto& l = AppLocalizations::of();
  const Json& data = panel_json::Field(body, "data");
  if (data.is_null()) {
    if (panel_json::Field(body, "message").is_string())
      return ui::Fail(KbFailure(panel_json::Field(body, "message").get<std::string>()));
    return ui::Fail(KbFailure(l.getKnowledgeListFailedEmptyData()));
  }
  // A list has no category names to group by, so it reads as no articles at all and not as a
  // format error.
  if (data.is_array()) return KnowledgeListResponse{};
  if (!data.is_object()) return ui::Fail(KbFailure(l.getKnowledgeListFailedFormatError()));
  KnowledgeListResponse out;
  for (const auto& [category, items] : data.items()) {
    if (!items.is_array()) continue;
    // The reference points into out and holds only until the next emplace_back, so it must not be
    // kept beyond this turn of the loop. A category without usable items stays as an empty group.
    auto& list = out.emplace_back(category, std::vector<KnowledgeItem>{}).second;
    for (const Json& item : items) {
      if (!item.is_object()) continue;
      // The item's own category is kept when it is a text, even if it differs from the group's
      // name; otherwise it takes that name.
      list.push_back({.id = KbInteger(panel_json::Field(item, "id")).value_or(0),
                      .category = panel_json::Field(item, "category").is_string()
                                      ? KbText(panel_json::Field(item, "category"))
                                      : category,
                      .title = KbText(panel_json::Field(item, "title")),
                      .updatedAt = KbInteger(panel_json::Field(item, "updated_at"))});
    }
  }
  return out;
}

ui::Result<KnowledgeListResponse> knowledgeListFromPpanel(const Json& body) {
  const auto& l = AppLocalizations::of();
  auto rows = davive::listFromEnvelope(body);
  // The panel's own words are preferred, with the general text when the body holds none.
  if (!rows) return ui::Fail(KbFailure(apiErrorFromBody(body).value_or(l.getKnowledgeListFailed())));
  KnowledgeListResponse out;
  for (const Json& row : *rows) {
    if (!row.is_object()) continue;
    if (row.contains("show") && !KbShown(row["show"])) continue;
    KnowledgeItem item{.id = KbInteger(panel_json::Field(row, "id")).value_or(0),
                       .category = KbCategoryOf(row),
                       .title = KbText(panel_json::Field(row, "title")),
                       .updatedAt = KbInteger(panel_json::Field(row, "updated_at"))};
    // Groups stand in the order in which their first visible row appears. The result of insert is
    // taken over because growing the vector may invalidate the old iterator, and the item is moved
    // only after its category has been used.
    auto group = std::ranges::find(out, item.category, &KnowledgeListResponse::value_type::first);
    if (group == out.end()) group = out.insert(out.end(), {item.category, {}});
    group->second.push_back(std::move(item));
  }
  for (auto& [category, items] : out) {
    // Newest first; the panel's order among equals (a stable order without a buffer).
    std::vector<std::pair<KnowledgeItem, size_t>> keyed;
    // Each item carries its old position to break ties: update times 5, 9, 5 come out as positions
    // 1, 0, 2. A missing time counts as 0. All items are moved out and then back, so the size
    // stays the same.
    for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(std::move(items[i]), i);
    std::ranges::sort(keyed, [](const auto& a, const auto& b) {
      const int64_t x = a.first.updatedAt.value_or(0), y = b.first.updatedAt.value_or(0);
      return x != y ? x > y : a.second < b.second;
    });
    for (size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].first);
  }
  return out;
}

ui::Result<KnowledgeDetail> knowledgeDetailFromV2board(const Json& body, const std::string& language) {
  const auto& l = AppLocalizations::of();
  const Json& data = panel_json::Field(body, "data");
  if (data.is_null()) {
    if (panel_json::Field(body, "message").is_string())
      return ui::Fail(KbFailure(panel_json::Field(body, "message").get<std::string>()));
    return ui::Fail(KbFailure(l.getKnowledgeDetailFailedEmptyData()));
  }
  if (!data.is_object()) return ui::Fail(KbFailure(l.getKnowledgeDetailFailedFormatError()));
  KnowledgeDetail d;
  d.id = KbInteger(panel_json::Field(data, "id")).value_or(0);
  // The language asked for fills in when the panel names none.
  d.language = panel_json::Field(data, "language").is_string() ? KbText(panel_json::Field(data, "language")) : language;
  d.category = KbText(panel_json::Field(data, "category"));
  d.title = KbText(panel_json::Field(data, "title"));
  d.body = KbText(panel_json::Field(data, "body"));
  d.sort = KbInteger(panel_json::Field(data, "sort")).value_or(0);
  // Only an explicit false hides the article; a missing value or a number leaves it shown. This is
  // looser than KbShown, which the ppanel readers use.
  d.show = !panel_json::Field(data, "show").is_boolean() || panel_json::Field(data, "show").get<bool>();
  d.createdAt = KbInteger(panel_json::Field(data, "created_at"));
  d.updatedAt = KbInteger(panel_json::Field(data, "updated_at"));
  return d;
}

ui::Result<KnowledgeDetail> knowledgeDetailFromPpanel(const Json& body, const std::string& language) {
  const auto& l = AppLocalizations::of();
  auto row = davive::mapFromEnvelope(body);
  // A hidden document fails in the same way as a missing one. contains must come first, since
  // operator[] on a non-const object would insert the key as null.
  if (!row || (row->contains("show") && !KbShown((*row)["show"]))) {
    return ui::Fail(KbFailure(apiErrorFromBody(body).value_or(l.getKnowledgeDetailFailedEmptyData())));
  }
  KnowledgeDetail d;
  d.id = KbInteger(panel_json::Field(*row, "id")).value_or(0);
  d.language = language;
  d.category = KbCategoryOf(*row);
  d.title = KbText(panel_json::Field(*row, "title"));
  // "content" is used whenever it is a text, even an empty one; "body" is read only otherwise.
  d.body = panel_json::Field(*row, "content").is_string() ? KbText(panel_json::Field(*row, "content"))
                                                          : KbText(panel_json::Field(*row, "body"));
  d.sort = KbInteger(panel_json::Field(*row, "sort")).value_or(0);
  // Hidden documents have already been turned away above.
  d.show = true;
  d.createdAt = KbInteger(panel_json::Field(*row, "created_at"));
  d.updatedAt = KbInteger(panel_json::Field(*row, "updated_at"));
  return d;
}

ui::Task<ui::Result<KnowledgeListResponse>> fetchKnowledgeList(ApiService& api, std::string language) {
  const auto& l = AppLocalizations::of();
  // Only the v2board path needs a token here; a ppanel request goes out without this check. The
  // failure is returned as it is, not through handleError.
  if (!api.isDavive() && !api.token()) co_return ui::Fail(KbFailure(l.notLoggedInCannotGetKnowledgeList()));
  PanelRequest r = KbGet(api, "/user/knowledge/fetch", "public/document/list");
  if (!api.isDavive()) r.query = {{"language", language}};
  auto reply = co_await api.send(std::move(r));
  auto body = KbChecked(reply, l.getKnowledgeListFailed(), l.getKnowledgeListFailedEmptyResponse(),
                        l.getKnowledgeListFailedFormatError());
  if (!body) co_return ui::Fail(handleError(body.error(), l.getKnowledgeListFailed()));
  auto list = api.isDavive() ? knowledgeListFromPpanel(*body) : knowledgeListFromV2board(*body);
  if (!list) co_return ui::Fail(handleError(list.error(), l.getKnowledgeListFailed()));
  co_return list;
}

ui::Task<ui::Result<KnowledgeDetail>> fetchKnowledgeDetail(ApiService& api, int64_t id, std::string language) {
  const auto& l = AppLocalizations::of();
  if (!api.isDavive() && !api.token()) co_return ui::Fail(KbFailure(l.notLoggedInCannotGetKnowledgeDetail()));
  // The ppanel list reader gives id 0 to a row without a readable id, so opening such an entry
  // ends here before a request is made.
  if (api.isDavive() && id < 1) co_return ui::Fail(KbFailure(l.getKnowledgeDetailFailedEmptyData()));
  PanelRequest r = KbGet(api, "/user/knowledge/fetch", "public/document/detail");
  // For a v2board the path is the same as for the list, and the added id selects one article. A
  // ppanel is not sent the language; its reader records the requested one in the result.
  r.query = api.isDavive()
                ? std::vector<std::pair<std::string, std::string>>{{"id", std::to_string(id)}}
                : std::vector<std::pair<std::string, std::string>>{{"id", std::to_string(id)}, {"language", language}};
  auto reply = co_await api.send(std::move(r));
  auto body = KbChecked(reply, l.getKnowledgeDetailFailed(), l.getKnowledgeDetailFailedEmptyResponse(),
                        l.getKnowledgeDetailFailedFormatError());
  if (!body) co_return ui::Fail(handleError(body.error(), l.getKnowledgeDetailFailed()));
  auto detail =
      api.isDavive() ? knowledgeDetailFromPpanel(*body, language) : knowledgeDetailFromV2board(*body, language);
  if (!detail) co_return ui::Fail(handleError(detail.error(), l.getKnowledgeDetailFailed()));
  co_return detail;
}

}  // namespace zelk::app
