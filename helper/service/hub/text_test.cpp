/*
 * Checks the UTF-8 helpers against one table of inputs and the error type against its messages.
 * Each row holds the lossy output and whether the input was valid, so both helpers are judged on
 * the same bytes.
 */
#include "helper/service/hub/text.h"

#include <gtest/gtest.h>

#include "helper/service/hub/error.h"

namespace zelk::hub {
namespace {

// The surrogate row gives three replacements: 0xED allows a second byte only up to 0x9F, so the
// prefix ends after one byte, and 0xA0 and 0x80 then fail alone.
TEST(LossyUtf8, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain /usr/lib", "plain /usr/lib", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"a\xE2\x82", "a\xEF\xBF\xBD", false},                            // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LossyUtf8(c.in), c.out);
    EXPECT_EQ(IsValidUtf8(c.in), c.valid);
  }
}

// Context puts a new message in front and moves the earlier ones into the causes, outermost first.
TEST(HelperError, OsErrorsCarryTheirNumberAndText) {
  HelperError e = HelperError::FromErrno(2);
  EXPECT_EQ(e.Message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.OsError(), 2);
  HelperError outer = e.Context("bind /run/x.sock").Context("start");
  EXPECT_EQ(outer.Message(), "start");
  EXPECT_FALSE(outer.OsError().has_value());
  EXPECT_EQ(outer.CauseMessages(),
            (std::vector<std::string>{"bind /run/x.sock", "No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace zelk::hub
