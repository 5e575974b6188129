// The state behind every text lookup: the message tables registered so far, by locale name,
// and the name of the current locale. One registry serves the process; it starts
// uninitialised, and every lookup then gives the English message.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/intl/message_table.h"
#include "app/l10n/message_format.h"

namespace zelk::app {

class MessageRegistry {
 public:
  // Gives the table of one of the seven table names, or null.
  using FindExact = const MessageTable* (*)(std::string_view name);

  explicit MessageRegistry(FindExact findExact);
  MessageRegistry(const MessageRegistry&) = delete;
  MessageRegistry& operator=(const MessageRegistry&) = delete;

  // The process's registry, over the tables the UI ships.
  static MessageRegistry& instance();

  // Registers the table that serves the locale name (under the table's name and its
  // canonical form); false, changing nothing, when none of the seven serves it.
  bool initializeMessages(std::string_view localeName);
  bool initialized() const { return initialized_; }

  // The table for a name by the matching rule, or none.
  const MessageTable* findGeneratedMessagesFor(std::string_view name) const;
  bool messagesExistFor(std::string_view name) const { return find_exact_(name) != nullptr; }

  void setCurrentLocale(std::string name) { current_ = std::move(name); }
  const std::optional<std::string>& currentLocale() const { return current_; }

  // The text of the key (its position in the English table) for the arguments: the current
  // locale's table fills its message when it has one, else the English message is filled.
  std::string lookup(size_t key, std::span<const MessageArg> args) const;

 private:
  struct Registered {
    const MessageTable* table;
    // The table's patterns by key position, filled at the table's first lookup.
    mutable std::optional<std::vector<std::optional<std::string_view>>> byKey;
  };
  const Registered* CurrentTable() const;
  std::optional<std::string_view> PatternOf(const Registered& r, size_t key) const;

  FindExact find_exact_;
  bool initialized_ = false;
  std::map<std::string, Registered, std::less<>> tables_;
  std::optional<std::string> current_;
};

// Puts a registry in place of the process's while it lives, with tables of a test's own.
class ScopedMessageRegistry {
 public:
  explicit ScopedMessageRegistry(MessageRegistry::FindExact findExact);
  ~ScopedMessageRegistry();
  ScopedMessageRegistry(const ScopedMessageRegistry&) = delete;
  ScopedMessageRegistry& operator=(const ScopedMessageRegistry&) = delete;
  MessageRegistry& registry() { return registry_; }

 private:
  MessageRegistry registry_;
  MessageRegistry* previous_;
};

}  // namespace zelk::app
