// Fills a message pattern (see intl/message_table.h for the syntax) with a member's
// arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zelk::app {

// An argument of a catalogue member: an integer, a real number or a text.
using MessageArg = std::variant<int64_t, double, std::string>;

// The text form that a pattern writes: an integer in decimal digits without grouping, a real
// number in its shortest exact form ("1.5", "2"), a text unchanged.
std::string messageArgText(const MessageArg& arg);

// The finished text, choosing plural forms by the rule of `language`; none when the pattern
// is malformed, names an argument that is not given, or has no form for the number.
std::optional<std::string> formatMessage(std::string_view pattern, std::span<const MessageArg> args,
                                         std::string_view language);

}  // namespace zelk::app
