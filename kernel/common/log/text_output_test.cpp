/*
 * Compares the log text functions with exact expected strings, escape codes and padding included,
 * so a change of even one space fails. Timestamps come from fixed instants with explicit offsets,
 * and line tests receive a ready-made timestamp string, so results depend on neither the clock nor
 * the zone. The one exception reads the real clock and checks only a length. Colour choice is
 * tested through plain arguments, without touching the process environment.
 */
#include "kernel/common/log/text_output.h"

#include <gtest/gtest.h>

namespace zelk::log::text {
namespace {

using std::chrono::system_clock;

// The cast is needed where system_clock ticks more coarsely than a nanosecond, since such a
// narrowing is not implicit.
system_clock::time_point At(int64_t secs, int64_t nanos) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

TEST(TextOutput, TimestampHasNineDigitsAndTheOffset) {
  struct Case {
    int64_t secs, nanos;
    long offset;
    std::string want;
  };
  // The offset moves the date too: 22:13 UTC plus 8 hours is 06:13 on the 15th.
  const Case cases[] = {
      {1700000000, 0, 0, "2023-11-14T22:13:20.000000000Z"},
      {1700000000, 123456789, 0, "2023-11-14T22:13:20.123456789Z"},
      {1700000000, 5000, 8 * 3600, "2023-11-15T06:13:20.000005000+08:00"},
      {1700000000, 1, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20.000000001-05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(Timestamp(At(c.secs, c.nanos), c.offset), c.want);
  // 30 is the shortest form: 19 characters to the second, a point, nine digits and Z. A numeric
  // offset makes it 35.
  EXPECT_EQ(Timestamp(system_clock::now()).size() >= 30, true);
}

TEST(TextOutput, QuoteValue) {
  struct Case {
    std::string_view in, out;
  };
  // Empty text stays bare. Valid UTF-8 is quoted but kept readable, while the stray byte FF
  // becomes a hex escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"a-b.c/d@e^f+g_h09", "a-b.c/d@e^f+g_h09"},
      {"", ""},
      {"two words", "\"two words\""},
      {"[DNS] x", "\"[DNS] x\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {"\x01", "\"\\x01\""},
      {"云", "\"云\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"100%", "\"100%\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteValue(c.in), c.out) << c.in;
}

TEST(TextOutput, PlainLines) {
  // The colons force quotes around the time; a message such as ok needs none.
  const std::string ts = "2023-11-14T22:13:20.000000000Z";
  EXPECT_EQ(FormatLine(OutLevel::Info, ts, "[DNS] hello world", false),
            "time=\"2023-11-14T22:13:20.000000000Z\" level=info msg=\"[DNS] hello world\"\n");
  EXPECT_EQ(FormatLine(OutLevel::Warning, ts, "ok", false),
            "time=\"2023-11-14T22:13:20.000000000Z\" level=warning msg=ok\n");
  EXPECT_EQ(FormatLine(OutLevel::Fatal, ts, "x", false), "time=\"2023-11-14T22:13:20.000000000Z\" level=fatal msg=x\n");
}

TEST(TextOutput, ColouredLines) {
  const std::string ts = "2023-11-14T22:13:20.000000000Z";
  struct Case {
    OutLevel level;
    std::string head;
  };
  const Case cases[] = {
      {OutLevel::Debug, "\x1b[37mDEBU\x1b[0m"},   {OutLevel::Info, "\x1b[36mINFO\x1b[0m"},
      {OutLevel::Warning, "\x1b[33mWARN\x1b[0m"}, {OutLevel::Error, "\x1b[31mERRO\x1b[0m"},
      {OutLevel::Fatal, "\x1b[31mFATA\x1b[0m"},
  };
  for (const auto& c : cases) {
    // "hi" fills 2 of the 44 columns, which leaves 42 spaces.
    EXPECT_EQ(FormatLine(c.level, ts, "hi", true), c.head + "[" + ts + "] hi" + std::string(42, ' ') + "\n");
  }
  // The field is 44 characters, not bytes; longer messages are not cut.
  EXPECT_EQ(FormatLine(OutLevel::Info, ts, "云", true),
            "\x1b[36mINFO\x1b[0m[" + ts + "] 云" + std::string(43, ' ') + "\n");
  const std::string long_msg(60, 'x');
  EXPECT_EQ(FormatLine(OutLevel::Info, ts, long_msg, true), "\x1b[36mINFO\x1b[0m[" + ts + "] " + long_msg + "\n");
}

TEST(TextOutput, ColoursFromTheEnvironment) {
  struct Case {
    bool tty;
    const char* force;
    const char* clicolor;
    bool want;
  };
  // A null pointer means unset. An empty CLICOLOR_FORCE is set and is not "0", so it forces
  // colours on.
  const Case cases[] = {
      {true, nullptr, nullptr, true}, {false, nullptr, nullptr, false}, {false, "1", nullptr, true},
      {false, "yes", "0", true},      {true, "0", nullptr, false},      {true, nullptr, "0", false},
      {true, nullptr, "1", true},     {false, "", nullptr, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColorsWanted(c.tty, c.force, c.clicolor), c.want)
        << c.tty << " " << (c.force ? c.force : "-") << " " << (c.clicolor ? c.clicolor : "-");
  }
}

}  // namespace
}  // namespace zelk::log::text
