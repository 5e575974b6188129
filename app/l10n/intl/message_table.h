// A language's message table: its locale name and, for each message key it translates, the
// message as a pattern. Keys are those of the English table; a table may lack some, and the
// catalogue then shows the English message for them.
//
// Pattern syntax (message_format.h): literal text, "{0}" for the first argument of the
// member, "{1}" for the second, and "{0, plural, one {...} other {...}}" to choose a form by
// the language's plural rule ("=1 {...}" matches the exact value; "#" inside a form is the
// number). Braces are always syntax.
#pragma once

#include <span>
#include <string_view>

namespace zelk::app {

struct MessageEntry {
  std::string_view key;
  std::string_view pattern;
};

struct MessageTable {
  std::string_view localeName;
  // Sorted by key in code-unit order (the English table holds every key).
  std::span<const MessageEntry> entries;
};

}  // namespace zelk::app
