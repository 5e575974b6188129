#include "app/common/utils/shown_value.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::ui {
namespace {

TEST(ShownValue, KeepsAShortValueAndCutsALongOneAtACharacter) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const std::string x64(64, 'x');
  const std::vector<Case> cases = {
      {"", ""},
      {"unknown", "unknown"},
      {x64, x64},
      {x64 + "y", x64 + "..."},
      {x64 + std::string(1 << 20, 'y'), x64 + "..."},
      {std::string(63, 'x') + "\u00e9", std::string(63, 'x') + "..."},                   // 2 bytes across the bound
      {std::string(62, 'x') + "\u00e9" + "z", std::string(62, 'x') + "\u00e9" + "..."},  // ends at the bound
      {std::string(61, 'x') + "\U0001F600" + "z", std::string(61, 'x') + "..."},         // 4 bytes across the bound
      {std::string(100, '\x80'), "..."},  // no character starts within the bound
      {"two\nlines", "two\\nlines"},      // a line break would start a log line of its own
      {"tab\tcr\r\x1b[2J\x7f", "tab\\tcr\\r\\u001b[2J\\u007f"},
      {std::string(63, 'x') + "\n", std::string(63, 'x') + "\\n"},  // the bound counts bytes before escaping
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 70));
    EXPECT_EQ(ShownValue(c.value), c.shown);
  }
}

}  // namespace
}  // namespace zelk::ui
