/*
 * Follows watched database queries and turns edits into a list shown at once with a write behind
 * it. Profiles rebuilds from the profile stream and asks its writer whether an edit is still
 * pending before it accepts stored rows; the other holders name their query in Watched. An edit of
 * profiles or scripts builds the complete next list, then passes it on together with the database
 * call. Those calls capture the database pointer and their data by value, not the holder.
 */
#include "app/providers/database_providers.h"

#include <algorithm>

#include "app/database/profiles_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"

namespace zelk::app {

// These definitions match the extern template declarations in the header; without them, users of
// the header would fail to link.
template class QueryNotifier<std::vector<Profile>>;
template class QueryNotifier<std::vector<Script>>;
template class AsyncListNotifier<Script>;

const ui::store::DerivedProvider<db::Database*> databaseProvider{"databaseProvider", ui::store::Lifetime::kKeepAlive,
                                                                 [](ui::store::Ref&) { return &db::database(); }};

const ui::store::NotifierProvider<ProfilesStream> profilesStreamProvider{"profilesStreamProvider",
                                                                         ui::store::Lifetime::kAutoDispose};
const ui::store::NotifierProvider<Profiles> profilesProvider{"profilesProvider", ui::store::Lifetime::kKeepAlive};
const ui::store::NotifierProvider<Scripts> scriptsProvider{"scriptsProvider", ui::store::Lifetime::kKeepAlive};
const ui::store::NotifierProvider<GlobalRules> globalRulesProvider{"globalRulesProvider",
                                                                   ui::store::Lifetime::kAutoDispose};
const ui::store::NotifierFamily<AddedRulesStream, int64_t> addedRulesStreamProvider{"addedRulesStreamProvider",
                                                                                    ui::store::Lifetime::kAutoDispose};

const ui::store::DerivedFamily<AsyncValue<std::optional<Script>>, std::optional<int64_t>> scriptProvider{
    "scriptProvider", ui::store::Lifetime::kAutoDispose,
    [](ui::store::Ref& ref, const std::optional<int64_t>& id) -> AsyncValue<std::optional<Script>> {
      using V = AsyncValue<std::optional<Script>>;
      // No id is answered at once, without watching the scripts, so the result is none even while
      // they are loading.
      if (!id) return V::Data(std::nullopt);
      const auto& scripts = ref.watch(scriptsProvider);
      // An error counts only while there is no list: with data present, the script is looked up
      // even if an error is set too.
      if (!scripts.data) return scripts.error ? V::Failure(*scripts.error, std::nullopt) : V::Loading();
      const Script* found = getScript(*scripts.data, *id);
      return V::Data(found ? std::optional<Script>(*found) : std::nullopt);
    }};

db::Query<std::vector<Profile>> ProfilesStream::Watched(db::Database& db) { return db.profilesDao().all(); }

std::vector<Profile> Profiles::Build(ui::store::Ref& ref) {
  // The watch comes before the pending check, so a build that keeps the old list still depends on
  // the stream and runs again for later rows. Missing data, whether loading or failed, reads as an
  // empty list.
  auto stored = ref.watch(profilesStreamProvider).data.value_or(std::vector<Profile>{});
  // Rows read before a pending write would flip the user's change back for a moment.
  if (writer_.Pending()) {
    // The writer is told that rows were passed over, and the shown list is returned unchanged.
    writer_.HeldBack();
    return shown_;
  }
  writer_.Replaced();
  shown_ = stored;
  return stored;
}

void Profiles::Show(std::vector<Profile> list) {
  // Copied before the move below; in the other order shown_ would take a moved-from list.
  shown_ = list;
  setValue(std::move(list));
}

void Profiles::put(Profile profile) {
  std::vector<Profile> next = value();
  // The profile with the adjusted label is both shown and stored, so the screen and the row agree.
  Profile unique = optimizeLabel(next, profile);
  // A known id keeps its place and a new one goes first: with [A, B], putting B gives [A, B] with
  // the new B, and putting C gives [C, A, B].
  auto at = std::find_if(next.begin(), next.end(), [&](const Profile& p) { return p.id == unique.id; });
  if (at != next.end()) {
    *at = unique;
  } else {
    next.insert(next.begin(), unique);
  }
  auto* db = &database();
  writer_.writeReported(std::move(next), [db, unique] { return Persisted(db->put(db::ToCompanion(unique))); });
}

void Profiles::setAndReorder(std::vector<Profile> profiles) {
  auto* db = &database();
  // The list is copied into the write as well as shown, so it must not be moved into either.
  writer_.writeReported(profiles, [db, profiles] { return Persisted(db->profilesDao().setAll(profiles)); });
}

ui::Future<ui::Result<void>> Profiles::del(int64_t id) {
  std::vector<Profile> next;
  // An unknown id leaves the list as it was, yet the delete is still issued, unlike in
  // Scripts::del.
  for (const auto& p : value())
    if (p.id != id) next.push_back(p);
  auto* db = &database();
  // Uses write instead of writeReported because the caller needs the future with the outcome.
  return writer_.write(std::move(next), [db, id] {
    return Persisted(db->remove(db::profilesTable(), db::Condition{"\"id\" = ?", {id}}));
  });
}

db::Query<std::vector<Script>> Scripts::Watched(db::Database& db) { return db.scriptsDao().all(); }

void Scripts::put(Script script) {
  List next = list();
  auto at = std::find_if(next.begin(), next.end(), [&](const Script& s) { return s.id == script.id; });
  if (at != next.end()) {
    *at = script;
  } else {
    // A new script goes last, whereas a new profile goes first. Its label is taken as it is;
    // isExists lets a caller check for a duplicate beforehand.
    next.push_back(script);
  }
  auto* db = &database();
  optimistic(std::move(next), [db, script] { return Persisted(db->put(db::ToCompanion(script))); });
}

void Scripts::del(int64_t id) {
  List next = list();
  auto at = std::find_if(next.begin(), next.end(), [&](const Script& s) { return s.id == id; });
  // Leaves before erase, which must not be given end(), and before any write.
  if (at == next.end()) return;
  next.erase(at);
  auto* db = &database();
  optimistic(std::move(next), [db, id] {
    return Persisted(db->remove(db::scriptsTable(), db::Condition{"\"id\" = ?", {id}}));
  });
}

bool Scripts::isExists(const std::string& label) const {
  for (const auto& s : list())
    if (s.label == label) return true;
  return false;
}

db::Query<std::vector<Rule>> GlobalRules::Watched(db::Database& db) { return db.rulesDao().query(); }

ui::Task<ui::Result<void>> GlobalRules::persistOrder(std::string key, int64_t ruleId) {
  return Persisted(database().rulesDao().orderGlobalRule(std::move(key), ruleId));
}

ui::Task<ui::Result<void>> GlobalRules::persistRule(Rule rule) {
  return Persisted(database().rulesDao().put(std::move(rule)));
}

// The profile id is fixed at construction from the family's argument, so each id has its own
// holder and query.
db::Query<std::vector<Rule>> AddedRulesStream::Watched(db::Database& db) {
  return db.rulesDao().queryAddedRules(profile_id_);
}

}  // namespace zelk::app
