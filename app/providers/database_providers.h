// The state store's view of the local database: profiles, override scripts, global rules and
// a profile's added rules as holders that follow watched queries, with optimistic edits that
// write back (the database stays the source of truth: after a write the stored rows replace
// the optimistic list).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/providers/query_notifier.h"
#include "app/providers/rule_list.h"

namespace zelk::app {

// Compiled once, in database_providers.cpp (see rule_list.h).
extern template class QueryNotifier<std::vector<Profile>>;
extern template class QueryNotifier<std::vector<Script>>;
extern template class AsyncListNotifier<Script>;

// Every emission of the stored profiles.
class ProfilesStream : public QueryNotifier<std::vector<Profile>> {
 protected:
  db::Query<std::vector<Profile>> Watched(db::Database& db) override;
};
extern const ui::store::NotifierProvider<ProfilesStream> profilesStreamProvider;

// The profile list the screens show.
class Profiles : public ui::store::Notifier<std::vector<Profile>> {
 public:
  // The latest stored list, or the empty list before the first one.
  std::vector<Profile> Build(ui::store::Ref& ref) override;
  // Inserts (first, with a label made unique) or replaces the profile.
  void put(Profile profile);
  // The list becomes the stored list in its order.
  void setAndReorder(std::vector<Profile> profiles);
  // A failed delete reaches the caller after the rollback.
  ui::Future<ui::Result<void>> del(int64_t id);

 private:
  db::Database& database() { return *ref().read(databaseProvider); }
  void Show(std::vector<Profile> list);
  std::vector<Profile> shown_;  // what value() holds, for a rebuild that keeps it
  OptimisticWriter<std::vector<Profile>> writer_{
      [this] { return value(); }, [this](std::vector<Profile> l) { Show(std::move(l)); },
      [this] {
        writer_.Replaced();
        Show(ref().read(profilesStreamProvider).data.value_or(std::vector<Profile>{}));
      }};
};
extern const ui::store::NotifierProvider<Profiles> profilesProvider;

class Scripts : public AsyncListNotifier<Script> {
 public:
  // Replaces the script with its id, or appends it.
  void put(Script script);
  // An unknown id writes nothing.
  void del(int64_t id);
  // Whether a script has exactly this label.
  bool isExists(const std::string& label) const;

 protected:
  db::Query<std::vector<Script>> Watched(db::Database& db) override;
};
extern const ui::store::NotifierProvider<Scripts> scriptsProvider;

// The rules of every profile (the links without a profile).
class GlobalRules : public RuleListNotifier {
 protected:
  db::Query<std::vector<Rule>> Watched(db::Database& db) override;
  ui::Task<ui::Result<void>> persistOrder(std::string key, int64_t ruleId) override;
  ui::Task<ui::Result<void>> persistRule(Rule rule) override;
};
extern const ui::store::NotifierProvider<GlobalRules> globalRulesProvider;

// The rules a profile applies in standard mode.
class AddedRulesStream : public QueryNotifier<std::vector<Rule>> {
 public:
  explicit AddedRulesStream(int64_t profileId) : profile_id_(profileId) {}

 protected:
  db::Query<std::vector<Rule>> Watched(db::Database& db) override;

 private:
  int64_t profile_id_;
};
extern const ui::store::NotifierFamily<AddedRulesStream, int64_t> addedRulesStreamProvider;

// The script with the id, once the scripts are known; none for no id or an unknown one.
extern const ui::store::DerivedFamily<AsyncValue<std::optional<Script>>, std::optional<int64_t>> scriptProvider;

}  // namespace zelk::app
