/*
 * Turns profile records to and from JSON, prints them as text, and works out labels that don't
 * clash within a list. Decoding pulls the fields through one reader and hands out a record only if
 * the reader has no failure at the end; encoding writes the same keys, so a record survives the
 * round trip. Labelling starts from the trimmed label, or the id when that is blank, and counts a
 * trailing number up until no other profile holds the result. The functions keep no state between
 * calls.
 */
#include "app/models/profile.h"

#include "app/common/utils/text.h"
#include "app/models/record_json.h"

namespace zelk::app {

// A failed read does not stop the decode, so the values gathered in p mean nothing until r.ok()
// has been checked at the end.
ui::Result<Profile> Profile::fromJson(const ui::Json& j) {
  if (!j.is_object()) return ui::Fail(ui::Error::Format("Profile: not a JSON object"));
  ui::JsonReader r(j, "Profile");
  Profile p;
  p.id = r.RequiredInt("id");
  p.label = r.String("label");
  p.currentGroupName = r.OptString("currentGroupName");
  p.url = r.String("url");
  // The date is ISO-8601 text in JSON but epoch milliseconds in the record. Absence is fine, while
  // text that doesn't parse fails the whole profile.
  if (auto date = r.OptString("lastUpdateDate")) {
    p.lastUpdateDate = ui::ParseIso8601(*date);
    if (!p.lastUpdateDate) r.Fail("Profile.lastUpdateDate: not an ISO-8601 date");
  }
  // The stored number counts microseconds, so one day is 86400000000.
  p.autoUpdateDuration = std::chrono::microseconds(r.RequiredInt("autoUpdateDuration"));
  if (const ui::Json* info = r.Object("subscriptionInfo")) {
    auto s = SubscriptionInfo::fromJson(*info);
    if (!s) return ui::Fail(s.error());
    p.subscriptionInfo = *s;
  }
  p.autoUpdate = r.Bool("autoUpdate", true);
  for (auto& [k, v] : r.Map("selectedMap")) p.selectedMap[k] = v;
  for (auto& name : r.Strings("unfoldSet")) p.unfoldSet.insert(name);
  // No fallback is passed, so an absent type reads as standard but an unknown name is an error.
  p.overwriteType = ReadEnum(r, "overwriteType", OverwriteType::standard);
  p.scriptId = r.OptInt("scriptId");
  p.matchTarget = r.OptString("matchTarget");
  p.order = r.OptInt("order");
  if (!r.ok()) return ui::Fail(r.error());
  return p;
}

ui::Json Profile::toJson() const {
  // Starts as an explicit object so that an empty map is written as {} and not as null.
  ui::Json selected = ui::Json::object();
  for (const auto& [k, v] : selectedMap) selected[k] = v;
  return {{"id", id},
          {"label", label},
          {"currentGroupName", Opt(currentGroupName)},
          {"url", url},
          {"lastUpdateDate", lastUpdateDate ? ui::Json(ui::FormatIso8601(*lastUpdateDate)) : ui::Json()},
          {"autoUpdateDuration", autoUpdateDuration.count()},
          {"subscriptionInfo", subscriptionInfo ? subscriptionInfo->toJson() : ui::Json()},
          {"autoUpdate", autoUpdate},
          {"selectedMap", selected},
          {"unfoldSet", ui::Json(std::vector<std::string>(unfoldSet.begin(), unfoldSet.end()))},
          {"overwriteType", std::string(StoredName(overwriteType))},
          {"scriptId", Opt(scriptId)},
          {"matchTarget", Opt(matchTarget)},
          {"order", Opt(order)}};
}

std::string Profile::toString() const {
  // The branch is chosen at compile time because std::to_string has no overload for strings.
  auto opt = [](const auto& v) {
    if (!v) return std::string("null");
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return *v;
    } else {
      return std::to_string(*v);
    }
  };
  std::string selected, unfold;
  for (const auto& [k, v] : selectedMap) selected += (selected.empty() ? "" : ", ") + k + ": " + v;
  for (const auto& n : unfoldSet) unfold += (unfold.empty() ? "" : ", ") + n;
  std::string info = subscriptionInfo ? "SubscriptionInfo(upload: " + std::to_string(subscriptionInfo->upload) +
                                            ", download: " + std::to_string(subscriptionInfo->download) +
                                            ", total: " + std::to_string(subscriptionInfo->total) +
                                            ", expire: " + std::to_string(subscriptionInfo->expire) + ")"
                                      : "null";
  return "Profile(id: " + std::to_string(id) + ", label: " + label + ", currentGroupName: " + opt(currentGroupName) +
         ", url: " + url + ", lastUpdateDate: " + (lastUpdateDate ? ui::FormatIso8601(*lastUpdateDate) : "null") +
         ", autoUpdateDuration: " + std::to_string(autoUpdateDuration.count()) + "us, subscriptionInfo: " + info +
         ", autoUpdate: " + (autoUpdate ? "true" : "false") + ", selectedMap: {" + selected + "}, unfoldSet: {" +
         unfold + "}, overwriteType: " + TextForm(overwriteType) + ", scriptId: " + opt(scriptId) +
         ", matchTarget: " + opt(matchTarget) + ", order: " + opt(order) + ")";
}

std::string Profile::realLabel() const {
  std::string t = ui::Trim(label);
  return t.empty() ? std::to_string(id) : t;
}

Profile Profile::Subscription(std::string url) {
  Profile p;
  // Every profile made here gets this same fixed id, so a list searched by id can tell only one of
  // them apart.
  p.id = 999999;
  p.url = std::move(url);
  p.autoUpdateDuration = std::chrono::seconds(86400);
  return p;
}

std::string ProfileRuleLink::key() const {
  std::string k;
  // The separator goes in only once something precedes it, so a link without a profile starts
  // directly with its rule id. The link's order is not part of the key.
  auto add = [&](const std::string& part) { k += (k.empty() ? "" : "_") + part; };
  if (profileId) add(std::to_string(*profileId));
  add(std::to_string(ruleId));
  if (scene) add(std::string(Name(*scene)));
  return k;
}

// The pointer refers into the caller's vector and dangles once that vector reallocates or is
// destroyed.
const Profile* getProfile(const std::vector<Profile>& profiles, int64_t id) {
  for (const auto& p : profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::string NextLabel(const std::string& label) {
  if (label.ends_with(')')) {
    size_t open = label.rfind('(');
    // Requires at least one character between the parentheses. For "a()" open is 1 and the size 3,
    // so 3 < 3 fails and the result is "a()(1)".
    if (open != std::string::npos && open + 2 < label.size()) {
      std::string digits = label.substr(open + 1, label.size() - open - 2);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Count up in decimal, however long the number is.
        int carry = 1;
        // Works from the last digit and stops when nothing is carried: "19" becomes "10" with
        // carry 1, then "20". Staying in text avoids integer overflow.
        for (size_t i = digits.size(); i-- > 0 && carry;) {
          int d = digits[i] - '0' + carry;
          carry = d / 10;
          digits[i] = static_cast<char>('0' + d % 10);
        }
        // A carry is left only when all digits were nines: "999" has become "000" and now turns
        // into "1000".
        if (carry) digits.insert(digits.begin(), '1');
        return label.substr(0, open + 1) + digits + ")";
      }
    }
  }
  return label + "(1)";
}

Profile optimizeLabel(const std::vector<Profile>& profiles, const Profile& profile) {
  std::string label = profile.realLabel();
  // The profile's own id is skipped, so a profile already in the list keeps its label. The loop
  // below ends because each candidate is new and the list is finite.
  auto taken = [&](const std::string& l) {
    return std::any_of(profiles.begin(), profiles.end(),
                       [&](const Profile& p) { return p.id != profile.id && p.label == l; });
  };
  while (taken(label)) label = NextLabel(label);
  Profile copy = profile;
  copy.label = label;
  return copy;
}

}  // namespace zelk::app
