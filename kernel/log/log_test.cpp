/*
 * Checks the two ways a message leaves the log: the level filters what is printed, while
 * subscribers receive events whatever their level. A test of printed text sets a level with
 * LevelGuard, subscribes with Sub and redirects standard output with CapturedStdout, then logs,
 * takes the events in order and compares the captured text. Level, subscriptions and standard
 * output belong to the whole process, so these helpers undo their change when they go out of
 * scope. Other tests cover level names, JSON, adapters, unsubscribing, a full subscriber and the
 * fatal exit.
 */
#include "kernel/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zelk::log {
namespace {

using namespace std::chrono_literals;

// Plain lines in this binary: the colour choice is made at the first printed line.
const bool kPlain = (setenv("CLICOLOR_FORCE", "0", 1), true);

// Sends standard output to a file for the life of the object.
class CapturedStdout {
 public:
  CapturedStdout() {
    char name[] = "/tmp/zelk-log-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    // Flushed before the switch, so text still buffered from earlier goes to the real output and
    // not into the file.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~CapturedStdout() {
    Restore();
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Text() {
    // Ends the capture first: whatever is printed after the first call goes to the real output and
    // is missing from later results.
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      // Marks the output as restored, so the destructor after Text() does not use the closed
      // descriptor again.
      saved_ = -1;
    }
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// A subscription that is always drained and removed, so one test never holds up the next.
class Sub {
 public:
  Sub() : sub_(Subscribe()) {}
  ~Sub() { UnSubscribe(sub_); }
  Event Next() {
    // A missing event fails the test after 5 seconds but does not abort it; the caller then
    // compares against a default Event.
    auto e = sub_.ReceiveFor(5s);
    EXPECT_TRUE(e.has_value());
    return e.value_or(Event{});
  }
  bool Empty() const { return sub_.Len() == 0; }
  const Subscription& Get() const { return sub_; }

 private:
  Subscription sub_;
};

class LevelGuard {
 public:
  // The old level is read in the initializer list, before the body replaces it.
  explicit LevelGuard(LogLevel l) : old_(Level()) { SetLevel(l); }
  ~LevelGuard() { SetLevel(old_); }

 private:
  LogLevel old_;
};

TEST(LogLevel, TextForms) {
  struct Case {
    int value;
    std::string_view text;
  };
  // 5 and -1 lie outside the enumeration and must still give a text instead of failing.
  for (auto c : {Case{0, "debug"}, Case{1, "info"}, Case{2, "warning"}, Case{3, "error"},
                 Case{4, "silent"}, Case{5, "unknown"}, Case{-1, "unknown"}}) {
    EXPECT_EQ(String(static_cast<LogLevel>(c.value)), c.text);
    EXPECT_EQ((Event{static_cast<LogLevel>(c.value), ""}.Type()), c.text);
  }
  EXPECT_EQ(fmt::format("{}", LogLevel::Warning), "warning");
  EXPECT_EQ(MarshalText(LogLevel::Silent), "silent");
}

TEST(LogLevel, Decoding) {
  struct Case {
    std::string_view text;
    int want;  // -1: fails
  };
  for (auto c : {Case{"WARNING", 2}, Case{"Debug", 0}, Case{"silent", 4}, Case{"error", 3},
                 Case{"info", 1}, Case{"warn", -1}, Case{"", -1}, Case{" info", -1},
                 Case{"fatal", -1}}) {
    // Starts from a known value, so a failed decode that wrote to its target would show up below.
    LogLevel l = LogLevel::Error;
    auto r = UnmarshalText(c.text, l);
    if (c.want < 0) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), "invalid log-level");
      EXPECT_EQ(l, LogLevel::Error) << "target unchanged";
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(static_cast<int>(l), c.want);
    }
  }
}

TEST(Event, JsonForm) {
  const Event e{LogLevel::Warning, "[DNS] x"};
  const nlohmann::json j = e;
  EXPECT_EQ(j.dump(), R"({"LogLevel":"warning","Payload":"[DNS] x"})");
  EXPECT_EQ(j.get<Event>(), e);
  // "warn" is no level name, so decoding the event has to throw rather than pick a default.
  EXPECT_THROW((void)nlohmann::json::parse(R"({"LogLevel":"warn","Payload":""})").get<Event>(),
               nlohmann::json::exception);
}

TEST(Log, BelowTheLevelIsPublishedButNotPrinted) {
  LevelGuard level(LogLevel::Warning);
  Sub sub;
  CapturedStdout out;
  Infoln("[Test] quiet {}", 1);
  Warnln("[Test] loud {}", "two");
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Info, "[Test] quiet 1"}));
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Warning, "[Test] loud two"}));
  const std::string text = out.Text();
  // time="YYYY-MM-DDTHH:MM:SS.nnnnnnnnn<Z or +hh:mm>" level=warning msg="..."
  const std::string tail = " level=warning msg=\"[Test] loud two\"\n";
  // Guards the substr below: with a shorter text the subtraction would wrap around.
  ASSERT_GT(text.size(), tail.size()) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string stamp = text.substr(0, text.size() - tail.size());
  ASSERT_TRUE(stamp.starts_with("time=\"") && stamp.ends_with("\"")) << text;
  // Cuts the 6 characters of time=" and the closing quote: a stamp of 37 characters leaves 30.
  const std::string ts = stamp.substr(6, stamp.size() - 7);
  // Date and time take 19 characters, the point 1 and the nanoseconds 9, which makes 29; "Z"
  // brings that to 30, an offset such as +08:00 to 35.
  ASSERT_TRUE(ts.size() == 30 || ts.size() == 35) << ts;
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(ts.substr(20, 9).find_first_not_of("0123456789"), std::string::npos) << ts;
  if (ts.size() == 30) {
    EXPECT_EQ(ts.back(), 'Z');
  } else {
    EXPECT_TRUE(ts[29] == '+' || ts[29] == '-') << ts;
    EXPECT_EQ(ts[32], ':');
  }
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only";
}

TEST(Log, SilentPrintsNothingAndPublishesEverything) {
  LevelGuard level(LogLevel::Silent);
  Sub sub;
  CapturedStdout out;
  Debugln("d");
  Infoln("i");
  Warnln("w");
  Errorln("e");
  // Silent serves here as the level of a message too: it is published like the others and not
  // printed.
  Log(LogLevel::Silent, "s");
  for (auto [l, p] : {std::pair{LogLevel::Debug, "d"}, {LogLevel::Info, "i"},
                      {LogLevel::Warning, "w"}, {LogLevel::Error, "e"}, {LogLevel::Silent, "s"}}) {
    EXPECT_EQ(sub.Next(), (Event{l, p}));
  }
  EXPECT_EQ(out.Text(), "");
}

TEST(Log, EachLevelPrintsItsWord) {
  LevelGuard level(LogLevel::Debug);
  Sub sub;
  CapturedStdout out;
  Debugln("a");
  Infoln("b");
  Warnln("c");
  Errorln("d");
  const std::string text = out.Text();
  // One-word messages are printed without quotes, unlike the messages with spaces in the other
  // tests.
  EXPECT_THAT(text, testing::HasSubstr(" level=debug msg=a\n"));
  EXPECT_THAT(text, testing::HasSubstr(" level=info msg=b\n"));
  EXPECT_THAT(text, testing::HasSubstr(" level=warning msg=c\n"));
  EXPECT_THAT(text, testing::HasSubstr(" level=error msg=d\n"));
  // Next() fails the test if one of the four events was not published.
  for (int i = 0; i < 4; ++i) sub.Next();
}

TEST(ProtocolAdapters, MessagesPassUnchanged) {
  LevelGuard level(LogLevel::Debug);
  Sub sub;
  CapturedStdout out;
  // Arguments are joined, not formatted: a space goes between 5 and 6, where neither side is a
  // string, and the percent signs stay as they are. The "w", 1 below therefore gives "w1".
  ProtocolLogger().Info("100% done ", 5, 6, " %s");
  ProtocolLogger().TraceContext(0, "t");
  ProtocolLogger().WarnContext(nullptr, "w", 1);
  ProtocolLogger().Error(std::string("e"));
  // This adapter lowers Info to Debug but leaves Warn at its level.
  ProtocolInfoToDebugLogger().Info("routine");
  ProtocolInfoToDebugLogger().Warn("warned");
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Info, "100% done 5 6 %s"}));
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Debug, "t"}));
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Warning, "w1"}));
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Error, "e"}));
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Debug, "routine"}));
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Warning, "warned"}));
  EXPECT_THAT(out.Text(), testing::HasSubstr("level=info msg=\"100% done 5 6 %s\"\n"));
}

TEST(Log, UnSubscribeTwiceOrUnknownDoesNothing) {
  auto sub = Subscribe();
  UnSubscribe(sub);
  UnSubscribe(sub);
  // A default-made subscription was never registered, which must be harmless as well.
  UnSubscribe(Subscription());
  EXPECT_EQ(sub.ReceiveFor(1s), std::nullopt);
  EXPECT_TRUE(sub.Closed());
  Sub other;  // the log goes on
  LevelGuard level(LogLevel::Silent);
  Infoln("after");
  EXPECT_EQ(other.Next().Payload, "after");
}

TEST(Log, PublishingWaitsForAFullSubscriber) {
  // Silent keeps the numbered lines off the test's output; publishing is not affected by it.
  LevelGuard level(LogLevel::Silent);
  auto slow = Subscribe();
  for (int i = 0; i < 201; ++i) Infoln("{}", i);  // 200 queued, one held by the fan-out
  // Runs on its own thread, because this call is expected to block until the test reads from the
  // subscription.
  auto blocked = std::async(std::launch::async, [] { Infoln("last"); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  // Reading in order also proves that nothing was dropped or reordered while the publisher waited.
  for (int i = 0; i < 201; ++i) ASSERT_EQ(slow.ReceiveFor(5s)->Payload, std::to_string(i));
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(slow.ReceiveFor(5s)->Payload, "last");
  UnSubscribe(slow);
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  // This style runs the test binary afresh for the child instead of going on from a plain fork,
  // which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatalln("[Test] bye {}", 1), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zelk::log
