/*
 * Tests the log at its two ends: events are read back through a subscription, and printed lines
 * through a temporary file put in place of standard output. The level, the subscribers and
 * standard output belong to the whole process, so small guard objects change them and put them
 * back when a test's scope ends. A typical test sets a level, subscribes, starts the capture,
 * logs, compares the events in order, then flushes and reads the file. Whatever ends the process
 * runs in a death-test child, whose exit status and output the parent judges.
 */
#include "kernel/common/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::log {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms. The condition is tested before the clock, so it runs at least once, and one
// that comes true during the last sleep still counts although the timeout has passed.
template <class F>
bool Eventually(F done, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > timeout) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Plain lines in this binary: the colour choice is made when logging starts.
const bool kPlain = (setenv("CLICOLOR_FORCE", "0", 1), true);

// Sends standard output to a file for the life of the object.
class CapturedStdout {
 public:
  CapturedStdout() {
    char name[] = "/tmp/zelk-log-XXXXXX";
    // mkstemp replaces the six X in place, so the name has to be a writable array and is copied to
    // path_ only afterwards.
    fd_ = mkstemp(name);
    path_ = name;
    // Text still in the stdio buffer would otherwise be written later, into the capture file.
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
    // The lines are written by another thread, so the flush has to precede the switch back; a late
    // line would go to the real standard output and be missing from the file.
    EXPECT_TRUE(Flush());
    Restore();
    return Read();
  }
  // What was written so far, while the capture goes on.
  std::string Peek() {
    EXPECT_TRUE(Flush());
    return Read();
  }

 private:
  // Opening by path gives the reader a file position of its own, so a Peek does not move the place
  // where fd_ writes next.
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // saved_ is -1 once the old descriptor is back, which lets the destructor call this again after
  // Text without effect.
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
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
    auto e = sub_.ReceiveFor(5s);
    EXPECT_TRUE(e.has_value());
    // After five seconds without an event the caller gets a default one, so its comparison fails
    // instead of reading an empty optional.
    return e.value_or(Event{});
  }
  bool Empty() const { return sub_.Len() == 0; }
  const Subscription& Get() const { return sub_; }

 private:
  Subscription sub_;
};

// Reads the old level in the initializer list, before the body sets the new one, and restores it
// at scope end even when an ASSERT leaves the test early.
class LevelGuard {
 public:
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
  // 5 and -1 lie just outside the enumerators; the cast is still defined because the enum has int
  // as its fixed underlying type.
  for (auto c : {Case{0, "debug"}, Case{1, "info"}, Case{2, "warning"}, Case{3, "error"}, Case{4, "silent"},
                 Case{5, "unknown"}, Case{-1, "unknown"}}) {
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
  for (auto c : {Case{"WARNING", 2}, Case{"Debug", 0}, Case{"silent", 4}, Case{"error", 3}, Case{"info", 1},
                 Case{"warn", -1}, Case{"", -1}, Case{" info", -1}, Case{"fatal", -1}}) {
    // Starts at a valid level so that a failed parse which touched the target would show. Blanks
    // are not trimmed, and "fatal" is a word of the printed lines only, not a level that can be
    // set.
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
  EXPECT_THROW((void)nlohmann::json::parse(R"({"LogLevel":"warn","Payload":""})").get<Event>(),
               nlohmann::json::exception);
}

// At level Warning (2) an Info message (1) fails the print test, but the subscriber alone makes it
// worth formatting, so two events and a single line are expected.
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
  ASSERT_GT(text.size(), tail.size()) << text;
  // The message is quoted because it holds blanks and brackets; the time in front varies and is
  // checked by shape alone.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string stamp = text.substr(0, text.size() - tail.size());
  ASSERT_TRUE(stamp.starts_with("time=\"") && stamp.ends_with("\"")) << text;
  // Drops the six characters of time=" and the closing quote, seven in all.
  const std::string ts = stamp.substr(6, stamp.size() - 7);
  // Date, T, time, point and nine digits make 10 + 1 + 8 + 1 + 9 = 29 characters; Z brings that to
  // 30, an offset such as +05:30 to 35, with its sign at index 29 and its colon at 32.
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
  // 4 >= 4 would pass the comparison with the current level; detail::Printed keeps such a message
  // off the output by its upper bound at Error.
  Log(LogLevel::Silent, "s");
  for (auto [l, p] : {std::pair{LogLevel::Debug, "d"},
                      {LogLevel::Info, "i"},
                      {LogLevel::Warning, "w"},
                      {LogLevel::Error, "e"},
                      {LogLevel::Silent, "s"}}) {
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
  // One-letter messages hold only bare characters and so appear without quotes.
  EXPECT_THAT(text, ::testing::HasSubstr(" level=debug msg=a\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(" level=info msg=b\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(" level=warning msg=c\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(" level=error msg=d\n"));
  for (int i = 0; i < 4; ++i) sub.Next();
}

TEST(ProtocolAdapters, MessagesPassUnchanged) {
  LevelGuard level(LogLevel::Debug);
  Sub sub;
  CapturedStdout out;
  // Join puts a blank only between two neighbours that are both not text: 5 and 6 get one, while
  // the strings bring their own. The percent signs show that the message is never used as a
  // format.
  ProtocolLogger().Info("100% done ", 5, 6, " %s");
  ProtocolLogger().TraceContext(0, "t");
  ProtocolLogger().WarnContext(nullptr, "w", 1);
  ProtocolLogger().Error(std::string("e"));
  ProtocolInfoToDebugLogger().Info("routine");
  ProtocolInfoToDebugLogger().Warn("warned");
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Info, "100% done 5 6 %s"}));
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Debug, "t"}));
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Warning, "w1"}));
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Error, "e"}));
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Debug, "routine"}));
  EXPECT_EQ(sub.Next(), (Event{LogLevel::Warning, "warned"}));
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("level=info msg=\"100% done 5 6 %s\"\n"));
}

TEST(Log, UnSubscribeTwiceOrUnknownDoesNothing) {
  auto sub = Subscribe();
  UnSubscribe(sub);
  UnSubscribe(sub);
  UnSubscribe(Subscription());
  // A timeout would give nullopt as well, so Closed is checked too, to tell a closed subscription
  // from a quiet one.
  EXPECT_EQ(sub.ReceiveFor(1s), std::nullopt);
  EXPECT_TRUE(sub.Closed());
  Sub other;  // the log goes on
  // Nothing is printed at Silent, so this message is formatted only because of the subscriber,
  // which proves the fan-out survived the three calls above.
  LevelGuard level(LogLevel::Silent);
  Infoln("after");
  EXPECT_EQ(other.Next().Payload, "after");
}

// A value that counts how often it is formatted.
struct Counted {
  static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace zelk::log

// A specialization of an fmt template has to stand in a namespace that encloses fmt, and before
// its first use; hence the test namespaces are closed here and opened again below.
template <>
struct fmt::formatter<zelk::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const zelk::log::Counted&, fmt::format_context& ctx) const {
    ++zelk::log::Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace zelk::log {
namespace {

TEST(Log, FormatsOnlyWhatReachesSomebody) {
  struct Case {
    LogLevel level;
    bool subscribed;
    int formatted;  // by one Debugln and one protocol-library Debug
  };
  // Debug (0) is below Info (1), so without a subscriber neither call formats. A subscriber makes
  // both format with nothing printed, and level Debug makes both format and print.
  for (auto c : {Case{LogLevel::Info, false, 0}, Case{LogLevel::Silent, false, 0}, Case{LogLevel::Info, true, 2},
                 Case{LogLevel::Debug, false, 2}}) {
    LevelGuard level(c.level);
    CapturedStdout out;
    // Constructing a Sub subscribes at once, so the optional stays empty in the cases that need no
    // subscriber.
    std::optional<Sub> sub;
    if (c.subscribed) sub.emplace();
    Counted::formatted = 0;
    Debugln("[Test] {}", Counted{});
    ProtocolLogger().Debug(Counted{});
    EXPECT_EQ(Counted::formatted.load(), c.formatted) << String(c.level) << " " << c.subscribed;
    if (sub) {
      EXPECT_EQ(sub->Next(), (Event{LogLevel::Debug, "[Test] counted"}));
      EXPECT_EQ(sub->Next(), (Event{LogLevel::Debug, "counted"}));
    }
    const std::string text = out.Text();
    EXPECT_EQ(text.empty(), c.level != LogLevel::Debug) << text;
  }
}

// One subscriber never reads while another reads each event before the next is published. Neither
// the publisher nor the live reader may notice the stalled one, whose queue holds 200 of the 1000
// events.
TEST(Log, AStalledSubscriberHoldsUpNobody) {
  LevelGuard level(LogLevel::Warning);  // the events are not printed, the loss report is
  CapturedStdout out;
  auto stalled = Subscribe();
  constexpr int kEvents = 1000;
  struct Shared {
    Subscription live = Subscribe();
    std::atomic<int> received{0};
    std::atomic<bool> done{false};
  };
  // Shared ownership keeps the state alive for the detached thread if the wait below fails and the
  // test returns first.
  auto shared = std::make_shared<Shared>();
  // On a thread of its own: a publisher that waited would otherwise hang the test binary.
  std::thread([shared] {
    for (int i = 0; i < kEvents; ++i) {
      Infoln("{}", i);
      auto e = shared->live.ReceiveFor(5s);
      if (!e || e->Payload != std::to_string(i)) break;
      ++shared->received;
    }
    shared->done = true;
  }).detach();
  ASSERT_TRUE(Eventually([&] { return shared->done.load(); }, 20s)) << "a publisher waited for the stalled subscriber";
  EXPECT_EQ(shared->received.load(), kEvents) << "the live subscriber missed events";
  UnSubscribe(shared->live);
  // The stalled one kept the first 200, in order; the rest is counted and reported.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(stalled.ReceiveFor(5s)->Payload, std::to_string(i));
  EXPECT_EQ(stalled.TryReceive(), std::nullopt);
  UnSubscribe(stalled);
  const auto report =
      ::testing::ContainsRegex("level=warning msg=\"\\[Log\\] [0-9]+ log events lost: a subscriber did not keep up\"");
  // Peek keeps the capture running, so a report printed late is still found. The pattern accepts
  // any number, since the losses may be reported in several portions.
  EXPECT_TRUE(Eventually([&] { return ::testing::Value(out.Peek(), report); }, 10s)) << out.Peek();
}

// Logs kLines lines in a child process, which then ends by exit() or Fatalln; returns what the
// child wrote to standard output.
constexpr int kLines = 3000;
// The parent gets the lines; in the child, EXPECT_EXIT runs the lambda, which ends the process, so
// the code after it runs in the parent alone.
std::vector<std::string> LinesOfAChildThat(bool fatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the test again and finds the parent's file name in the environment.
  if (std::getenv("ZELK_LOG_EXIT_FILE") == nullptr) {
    // The child has another process id and could not build the same name itself; it inherits the
    // variable. A second call in the same parent reuses the name, which works because the file is
    // truncated on opening and unlinked after reading.
    setenv("ZELK_LOG_EXIT_FILE", (::testing::TempDir() + "zelk-log-exit-" + std::to_string(getpid())).c_str(), 1);
  }
  const std::string path = std::getenv("ZELK_LOG_EXIT_FILE");
  auto child = [&] {
    std::fflush(stdout);  // what the test runner printed stays out of the file
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    SetLevel(LogLevel::Info);
    for (int i = 0; i < kLines; ++i) Infoln("line {}", i);
    // Follows the loop at once, while lines may still be queued, so the Fatal path has to write
    // them out before its own line.
    if (fatal) Fatalln("[Test] bye {}", 1);
    std::exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(fatal ? 1 : 0), "");
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  unlink(path.c_str());
  return lines;
}

TEST(LogDeathTest, ExitWritesOutEveryQueuedLine) {
  const auto lines = LinesOfAChildThat(false);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_THAT(lines[static_cast<size_t>(i)], ::testing::EndsWith(fmt::format(" level=info msg=\"line {}\"", i)));
  }
}

TEST(LogDeathTest, FatalWritesOutWhatCameBeforeIt) {
  const auto lines = LinesOfAChildThat(true);
  // The 3000 queued lines plus the fatal one, which has to come last.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines + 1));
  EXPECT_THAT(lines[kLines - 1], ::testing::EndsWith(" level=info msg=\"line 2999\""));
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" level=fatal msg=\"[Test] bye 1\""));
}

TEST(LogDeathTest, ProtocolFatalAndPanicExitWithTheFatalLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ends = [](auto log) {
    // A death test matches its pattern against standard error alone.
    dup2(STDERR_FILENO, STDOUT_FILENO);  // the printed line becomes what the death test reads
    log();
  };
  EXPECT_EXIT(ends([] { ProtocolLogger().Fatal("gone ", 1); }), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"gone 1\"");
  EXPECT_EXIT(ends([] { ProtocolInfoToDebugLogger().PanicContext(0, "panic"); }), ::testing::ExitedWithCode(1),
              "level=fatal msg=panic");
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatalln("[Test] bye {}", 1), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zelk::log
