/*
 * Keeps the loaded message tables and turns a message's index into finished text.
 * initializeMessages registers a table under its matched name; lookup then matches the current
 * locale against the registered names, finds the pattern and formats it by the table's language. A
 * message is known by its position in the English table, which is also the fallback when a step
 * gives nothing.
 */
#include "app/l10n/message_registry.h"

#include <algorithm>

#include "app/l10n/intl/messages_all.h"
#include "app/l10n/locale_name.h"

namespace zelk::app {
namespace {

// Returns a reference to the pointer itself, so that ScopedMessageRegistry can swap the registry
// behind instance().
MessageRegistry*& Installed() {
  static MessageRegistry* registry = new MessageRegistry(&findExactMessageTable);
  return registry;
}

bool IsTableName(std::string_view name) {
  return std::ranges::find(kMessageTableNames, name) != kMessageTableNames.end();
}

// The language part of a table name, whose plural rule the table's messages follow.
std::string_view LanguageOf(const MessageTable& table) {
  return table.localeName.substr(0, table.localeName.find('_'));
}

std::string FillEnglish(size_t key, std::span<const MessageArg> args) {
  std::string_view pattern = englishMessages().entries[key].pattern;
  // The English patterns are checked by the catalogue's tests; a broken one shows as written.
  return formatMessage(pattern, args, "en").value_or(std::string(pattern));
}

}  // namespace

MessageRegistry::MessageRegistry(FindExact findExact) : find_exact_(findExact) {}

MessageRegistry& MessageRegistry::instance() { return *Installed(); }

const MessageTable* MessageRegistry::findGeneratedMessagesFor(std::string_view name) const {
  auto matched = matchLocaleName(name, IsTableName);
  return matched ? find_exact_(*matched) : nullptr;
}

bool MessageRegistry::initializeMessages(std::string_view localeName) {
  auto matched = matchLocaleName(localeName, IsTableName);
  if (!matched) return false;
  initialized_ = true;
  if (tables_.contains(*matched)) return true;
  std::string canonical = canonicalizedLocale(*matched);
  if (const MessageTable* table = findGeneratedMessagesFor(canonical)) {
    tables_.emplace(*matched, Registered{table, std::nullopt});
    // When both names are equal this emplace finds the key taken and changes nothing.
    tables_.emplace(std::move(canonical), Registered{table, std::nullopt});
  }
  return true;
}

const MessageRegistry::Registered* MessageRegistry::CurrentTable() const {
  if (!initialized_ || !current_) return nullptr;
  // Only registered names count here, so "en_US" is served by "en" once that table has been
  // loaded.
  auto matched = matchLocaleName(*current_, [&](std::string_view n) { return tables_.find(n) != tables_.end(); });
  return matched ? &tables_.find(*matched)->second : nullptr;
}

std::optional<std::string_view> MessageRegistry::PatternOf(const Registered& r, size_t key) const {
  const auto english = englishMessages().entries;
  if (r.table == &englishMessages()) return english[key].pattern;
  // Built on the first lookup in this table and kept. Each translated pattern goes to the index
  // its key has in English; a key unknown to English is dropped, and an untranslated one stays
  // empty. The binary search needs the English entries sorted by key.
  if (!r.byKey) {
    r.byKey.emplace(english.size());
    for (const MessageEntry& entry : r.table->entries) {
      auto at = std::ranges::lower_bound(english, entry.key, {}, &MessageEntry::key);
      if (at != english.end() && at->key == entry.key)
        (*r.byKey)[static_cast<size_t>(at - english.begin())] = entry.pattern;
    }
  }
  return (*r.byKey)[key];
}

// The key must be below the number of English entries, as it is used as an index without a check.
std::string MessageRegistry::lookup(size_t key, std::span<const MessageArg> args) const {
  if (const Registered* r = CurrentTable())
    if (auto pattern = PatternOf(*r, key))
      if (auto text = formatMessage(*pattern, args, LanguageOf(*r->table))) return std::move(*text);
  return FillEnglish(key, args);
}

ScopedMessageRegistry::ScopedMessageRegistry(MessageRegistry::FindExact findExact)
    : registry_(findExact), previous_(Installed()) {
  Installed() = &registry_;
}

// Nested scopes must end in reverse order, or the pointer is set back to a registry that is
// already gone.
ScopedMessageRegistry::~ScopedMessageRegistry() { Installed() = previous_; }

}  // namespace zelk::app
