/*
 * Converts one settings document with text ids into numbered scripts, rules, profiles and links,
 * and writes script texts and profile documents under their new names. One Conversion holds the id
 * table and the growing lists for a run. Scripts come before global rules and global rules before
 * profiles, because a profile refers to both by old id and those references are looked up, not
 * created. The first failure ends the run, and files written up to then stay on disk.
 */
#include "app/migration/old_to_now.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "app/common/utils/snowflake.h"
#include "app/profile/profile_paths.h"

namespace zelk::app {
namespace fs = std::filesystem;
namespace {

using Json = ui::Json;

// The whole text must be a number that fits 64 bits: "42" gives 42, while "42a", an empty text, a
// leading space or plus sign, and an overflow give none.
std::optional<int64_t> DecimalInteger(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool Has(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

// One run's old-to-new id table: the same old id always gives the same new id.
class IdMap {
 public:
  int64_t Map(const std::string& old) {
    auto [it, fresh] = ids_.try_emplace(old, 0);
    if (fresh) it->second = ui::FreshId();
    return it->second;
  }
  // Looks up without adding, so a reference to an id that no entry has brought in gives none
  // instead of a number nothing owns.
  std::optional<int64_t> Find(const Json& old) const {
    if (!old.is_string()) return std::nullopt;
    auto it = ids_.find(old.get<std::string>());
    return it == ids_.end() ? std::nullopt : std::optional<int64_t>(it->second);
  }

 private:
  // Scripts, rules and profiles share this table, so the same text used as an id by two kinds
  // gives both the same number.
  std::map<std::string, int64_t> ids_;
};

// The text id of an old entry; what is missing or not text fails.
ui::Result<std::string> OldId(const Json& entry, const char* what) {
  auto it = entry.find("id");
  if (it == entry.end() || !it->is_string())
    return ui::Fail(ui::Error::Format(std::string(what) + " without a text id: " + entry.dump()));
  return it->get<std::string>();
}

class Conversion {
 public:
  Conversion(std::string oldDir, std::string newDir) : old_dir_(std::move(oldDir)), new_dir_(std::move(newDir)) {}

  ui::Result<MigrationData> Run(Json a) {
    if (!a.is_object()) return ui::Fail(ui::Error::Format("the settings document is not a JSON object"));
    MoveAccessControl(a);
    a["appSettingProps"] = a.contains("appSetting") ? a["appSetting"] : Json::object();
    a["proxiesStyleProps"] = a.contains("proxiesStyle") ? a["proxiesStyle"] : Json();
    if (auto r = Scripts(a); !r) return ui::Fail(r.error());
    if (auto r = GlobalRules(a); !r) return ui::Fail(r.error());
    if (auto r = Profiles(a); !r) return ui::Fail(r.error());
    // Looked up after Profiles, which puts the profile ids into the table; an id unknown by then
    // becomes null.
    a["currentProfileId"] = a.contains("currentProfileId") && ids_.Find(a["currentProfileId"])
                                ? Json(*ids_.Find(a["currentProfileId"]))
                                : Json();
    MigrationData data;
    data.configMap = std::move(a);
    data.rules = std::move(rules_);
    data.scripts = std::move(scripts_);
    data.profiles = std::move(profiles_);
    data.links = std::move(links_);
    return data;
  }

 private:
  // A top-level accessControl takes its enable value from isAccessControl and replaces the one
  // inside vpnProps. The second step stands apart so that a document that already nests
  // accessControl under vpnProps gets accessControlProps too.
  static void MoveAccessControl(Json& a) {
    if (Has(a, "accessControl") && a["accessControl"].is_object()) {
      a["accessControl"]["enable"] = a.contains("isAccessControl") ? a["isAccessControl"] : Json();
      if (Has(a, "vpnProps")) a["vpnProps"]["accessControl"] = a["accessControl"];
    }
    if (Has(a, "vpnProps") && Has(a["vpnProps"], "accessControl")) {
      a["vpnProps"]["accessControlProps"] = a["vpnProps"]["accessControl"];
    }
  }

  ui::Result<void> Scripts(const Json& a) {
    // The default serves only for an absent key; a stored null comes through as null, hence the
    // null tests below.
    Json list = a.value("scripts", Json::array());
    if ((list.is_null() || list.empty()) && Has(a, "scriptProps") && Has(a["scriptProps"], "scripts")) {
      list = a["scriptProps"]["scripts"];
    }
    if (list.is_null()) return {};
    for (const Json& entry : list) {
      if (!Has(entry, "id") || !entry.contains("content") || !entry.contains("label")) continue;
      auto old = OldId(entry, "script");
      if (!old) return ui::Fail(old.error());
      Script script{ids_.Map(*old), entry["label"].get<std::string>(), 0};
      // The 0 above does not reach the result: save returns a copy stamped with the time of
      // writing, and that copy is listed.
      auto saved = script.save(new_dir_, entry["content"].get<std::string>());
      if (!saved) return ui::Fail(saved.error());
      scripts_.push_back(std::move(*saved));
    }
    return {};
  }

  // The rule read with its new id, once per id, and its link.
  ui::Result<int64_t> AddRule(Json entry, std::optional<int64_t> profileId, std::optional<RuleScene> scene) {
    auto old = OldId(entry, "rule");
    if (!old) return ui::Fail(old.error());
    entry["id"] = ids_.Map(*old);
    auto rule = Rule::fromJson(entry);
    if (!rule) return ui::Fail(rule.error());
    // A rule that two profiles add is stored once, from its first reading, but gets two links, one
    // for each profile.
    if (rule_ids_.insert(rule->id).second) rules_.push_back(*rule);
    AddLink({profileId, rule->id, scene, std::nullopt});
    return rule->id;
  }

  void AddLink(ProfileRuleLink link) {
    if (link_keys_.insert(link.key()).second) links_.push_back(std::move(link));
  }

  ui::Result<void> GlobalRules(const Json& a) {
    if (!Has(a, "rules") || a["rules"].is_null()) return {};
    for (const Json& entry : a["rules"]) {
      if (auto r = AddRule(entry, std::nullopt, std::nullopt); !r) return ui::Fail(r.error());
    }
    return {};
  }

  ui::Result<void> Profiles(const Json& a) {
    if (!Has(a, "profiles") || a["profiles"].is_null()) return {};
    // The loop edits a copy, so the settings document keeps its profiles with their old ids.
    for (Json entry : a["profiles"]) {
      if (!Has(entry, "id")) continue;
      auto old = OldId(entry, "profile");
      if (!old) return ui::Fail(old.error());
      int64_t id = ids_.Map(*old);
      entry["id"] = id;
      if (entry.contains("overwrite")) {
        const Json overwrite = entry["overwrite"];  // a copy: writing the entry moves its members
        if (Has(overwrite, "standardOverwrite")) {
          const Json& standard = overwrite["standardOverwrite"];
          for (const Json& added : standard.value("addedRules", Json::array())) {
            if (!added.is_object()) continue;
            if (auto r = AddRule(added, id, RuleScene::added); !r) return ui::Fail(r.error());
          }
          for (const Json& disabled : standard.value("disabledRuleIds", Json::array())) {
            // The table now holds the global rules and those added by this and earlier profiles.
            // With "r1" known and "x" not, ["r1", "x"] gives one link, and "x" is dropped without
            // an error.
            if (auto rule = ids_.Find(disabled)) AddLink({id, *rule, RuleScene::disabled, std::nullopt});
          }
        }
        if (Has(overwrite, "scriptOverwrite")) {
          auto script = ids_.Find(overwrite["scriptOverwrite"].value("scriptId", Json()));
          entry["scriptId"] = script ? Json(*script) : Json();
        }
        entry["overwriteType"] = overwrite.value("type", Json());
      }
      if (auto copied = CopyDocument(*old, id); !copied) return ui::Fail(copied.error());
      auto profile = Profile::fromJson(entry);
      if (!profile) return ui::Fail(profile.error());
      profiles_.push_back(std::move(*profile));
    }
    return {};
  }

  ui::Result<void> CopyDocument(const std::string& oldId, int64_t id) {
    auto source = _resolveMigrationProfileSource((fs::path(old_dir_) / "profiles").string(), oldId);
    if (!source) return {};
    fs::path target = fs::path(new_dir_) / "profiles" / profileDiskFileName(id);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // Skipped when the directory could not be made, so ec still holds that first error for the
    // message below. A file already at the target is replaced.
    if (!ec) fs::copy_file(*source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return ui::Fail(ui::Error::Io("copy " + *source + " to " + target.string() + ": " + ec.message(), ec.value()));
    return {};
  }

  std::string old_dir_, new_dir_;
  IdMap ids_;
  std::vector<Rule> rules_;
  std::set<int64_t> rule_ids_;
  std::vector<Script> scripts_;
  std::vector<Profile> profiles_;
  std::vector<ProfileRuleLink> links_;
  std::set<std::string> link_keys_;
};

}  // namespace

std::optional<std::string> _resolveMigrationProfileSource(const std::string& oldProfilesDir, const std::string& oldId) {
  std::error_code ec;
  auto existing = [&](const std::string& path) -> std::optional<std::string> {
    return fs::is_regular_file(path, ec) ? std::optional<std::string>(path) : std::nullopt;
  };
  // A text id such as "abc" names abc.yaml directly. A numeric one goes through its value, so
  // "007" is looked up as 7.
  auto number = DecimalInteger(oldId);
  if (!number) return existing((fs::path(oldProfilesDir) / (oldId + ".yaml")).string());
  // For this one id a document at the legacy path wins over one at the regular path.
  if (*number == kSubscriptionProfileId) {
    if (auto legacy = existing(legacySubscriptionProfileDiskPath(oldProfilesDir))) return legacy;
  }
  return existing(profileDiskPath(oldProfilesDir, *number));
}

ui::Result<MigrationData> _oldToNowTask(ui::Json settings, const std::string& oldDataDir,
                                        const std::string& newDataDir) {
  // Typed reads in the conversion throw on a wrong type, for example a number as a script label.
  // Other exceptions pass through.
  try {
    return Conversion(oldDataDir, newDataDir).Run(std::move(settings));
  } catch (const ui::Json::exception& e) {
    // A value of the wrong shape in the old document.
    return ui::Fail(ui::Error::Format(std::string("legacy data: ") + e.what()));
  }
}

ui::Future<ui::Result<MigrationData>> oldToNowTask(ui::Json settings, std::string dataDir) {
  // The lambda owns both values because it may run after the caller has returned; mutable lets it
  // move the settings on. With one directory for old and new, copies land beside the old
  // documents.
  return ui::OnWorker([settings = std::move(settings), dataDir = std::move(dataDir)]() mutable {
    return _oldToNowTask(std::move(settings), dataDir, dataDir);
  });
}

}  // namespace zelk::app
