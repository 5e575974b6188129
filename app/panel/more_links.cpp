/*
 * Reads the More links from JSON and writes them back, level by level: config, groups, links. The
 * two outer levels read their children through ListOf, which calls the child's fromJson and hands
 * the first failure up unchanged, so a caller gets the whole document or an error. Writing mirrors
 * this through JsonList with the same keys.
 */
#include "app/panel/more_links.h"

#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

ui::Error MoreLinksFieldError(const char* what) {
  return ui::Error::Format(std::string("the More links' ") + what + " has the wrong type");
}

// A missing key fails in the same way as a wrong type, because it reads as null, which is not a
// string.
ui::Result<std::string> Text(const Json& object, const char* key) {
  const Json& v = panel_json::Field(object, key);
  if (!v.is_string()) return ui::Fail(MoreLinksFieldError(key));
  return v.get<std::string>();
}

// A list of objects, each read by the reader.
template <class T>
ui::Result<std::vector<T>> ListOf(const Json& object, const char* key) {
  const Json& v = panel_json::Field(object, key);
  if (!v.is_array()) return ui::Fail(MoreLinksFieldError(key));
  std::vector<T> out;
  // One bad item refuses the whole list, while an empty array passes and gives an empty vector.
  for (const auto& item : v) {
    if (!item.is_object()) return ui::Fail(MoreLinksFieldError(key));
    auto read = T::fromJson(item);
    if (!read) return ui::Fail(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

template <class T>
Json JsonList(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& i : items) list.push_back(i.toJson());
  return list;
}

}  // namespace

ui::Result<MoreLink> MoreLink::fromJson(const Json& object) {
  MoreLink l;
  // All three texts are required, though an empty string is accepted.
  for (auto [key, target] : {std::pair{"text", &l.text}, std::pair{"icon", &l.icon}, std::pair{"link", &l.link}}) {
    auto v = Text(object, key);
    if (!v) return ui::Fail(std::move(v.error()));
    *target = std::move(*v);
  }
  // Absent or null means false; any other value must be a real boolean, so 1 or "true" is refused.
  const Json& needs = panel_json::Field(object, "needConnected");
  if (!needs.is_null() && !needs.is_boolean()) return ui::Fail(MoreLinksFieldError("needConnected"));
  l.needConnected = needs.is_boolean() && needs.get<bool>();
  return l;
}

// needConnected is written even when false, so a link read without that key has it once written
// back.
Json MoreLink::toJson() const {
  return Json{{"text", text}, {"icon", icon}, {"link", link}, {"needConnected", needConnected}};
}

ui::Result<MoreLinkGroup> MoreLinkGroup::fromJson(const Json& object) {
  auto name = Text(object, "name");
  if (!name) return ui::Fail(std::move(name.error()));
  auto list = ListOf<MoreLink>(object, "list");
  if (!list) return ui::Fail(std::move(list.error()));
  return MoreLinkGroup{std::move(*name), std::move(*list)};
}

Json MoreLinkGroup::toJson() const { return Json{{"name", name}, {"list", JsonList(list)}}; }

ui::Result<MoreLinkConfig> MoreLinkConfig::fromJson(const Json& object) {
  auto groups = ListOf<MoreLinkGroup>(object, "groups");
  if (!groups) return ui::Fail(std::move(groups.error()));
  return MoreLinkConfig{std::move(*groups)};
}

Json MoreLinkConfig::toJson() const { return Json{{"groups", JsonList(groups)}}; }

}  // namespace zelk::app
