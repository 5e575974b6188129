#include "kernel/common/log/console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::log {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end a thread drains once Start is called.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    close(fds_[0]);
  }
  int WriteEnd() const { return fds_[1]; }
  // Fills the pipe so that the next write to it blocks; returns the bytes written.
  size_t Fill() {
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    size_t n = 0;
    for (ssize_t w; (w = write(fds_[1], chunk.data(), chunk.size())) > 0;) n += static_cast<size_t>(w);
    fcntl(fds_[1], F_SETFL, 0);
    return n;
  }
  void Start() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, static_cast<size_t>(n));
    });
  }
  // Reads on this thread until the text has appeared.
  bool ReadUntil(std::string_view part, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (text_.find(part) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds_[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Everything written, once the write end is closed.
  std::string Text() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  void CloseWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

// Sums the counts of the report lines that match pattern (one group: the count).
uint64_t Reported(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  uint64_t sum = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    sum += std::stoull((*it)[1].str());
  }
  return sum;
}

TEST(Console, AStuckOutputLosesLinesInsteadOfWaiting) {
  Pipe out;
  const size_t filler = out.Fill();  // the writer's first write now blocks
  constexpr int kLines = 2000;
  int refused = 0;
  {
    Console console({.fd = out.WriteEnd(), .capacity = 8, .report_every = 0ms});
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
      refused += console.Print(text::OutLevel::Info, Console::Clock::now(), "line " + std::to_string(i)) ? 0 : 1;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GE(refused, kLines - 8 - 256) << "at most the ring and one batch are taken";
    EXPECT_EQ(console.Dropped(), static_cast<uint64_t>(refused));
    out.Start();
    EXPECT_TRUE(console.Flush(10s));
  }
  const std::string text = out.Text().substr(filler);
  // The accepted lines, in order, and reports that add up to the loss.
  const std::regex line_re("msg=\"line ([0-9]+)\"");
  int last = -1, printed = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line_re); it != std::sregex_iterator(); ++it) {
    const int n = std::stoi((*it)[1].str());
    EXPECT_GT(n, last);
    last = n;
    ++printed;
  }
  EXPECT_EQ(printed, kLines - refused);
  EXPECT_EQ(Reported(text,
                     "level=warning msg=\"\\[Log\\] ([0-9]+) log lines not printed: standard "
                     "output did not keep up\""),
            static_cast<uint64_t>(refused))
      << text;
}

// Lines wait for the writer's tick, but Flush does not: it has them written at once, and the
// console's end writes out what is left, in order.
TEST(Console, FlushAndTheEndDoNotWaitForTheTick) {
  Pipe out;
  out.Start();
  const auto start = std::chrono::steady_clock::now();
  {
    Console console({.fd = out.WriteEnd(), .gather = 60s});
    for (int i = 0; i < 3; ++i) console.Print(text::OutLevel::Info, Console::Clock::now(), "line " + std::to_string(i));
    EXPECT_TRUE(console.Flush(20s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    for (int i = 3; i < 6; ++i) console.Print(text::OutLevel::Info, Console::Clock::now(), "line " + std::to_string(i));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  const std::string text = out.Text();
  const std::regex line_re("msg=\"line ([0-9]+)\"");
  std::vector<int> got;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line_re); it != std::sregex_iterator(); ++it) {
    got.push_back(std::stoi((*it)[1].str()));
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5})) << text;
}

// An error line is written without waiting for the tick, with the lines before it, in order:
// a crash that follows it loses none of them.
TEST(Console, AnErrorLineDoesNotWaitForTheTick) {
  Pipe out;
  {
    Console console({.fd = out.WriteEnd(), .gather = 60s, .poll_every = 60s});
    // A fresh console lets its first lines gather for a tick: wait until it does, so that the
    // lines below are held by a 60 s nap that only the error line can end.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!console.Napping() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(console.Napping());
    console.Print(text::OutLevel::Info, Console::Clock::now(), "first");
    console.Print(text::OutLevel::Info, Console::Clock::now(), "waiting");
    console.Print(text::OutLevel::Error, Console::Clock::now(), "broken");
    EXPECT_TRUE(out.ReadUntil("broken", 20s));
  }
  const std::string text = out.Text();
  EXPECT_LT(text.find("first"), text.find("waiting")) << text;
  EXPECT_LT(text.find("waiting"), text.find("broken")) << text;
}

TEST(Console, ReportsEventsLostElsewhereOnItsOwn) {
  Pipe out;
  std::atomic<uint64_t> lost{0};
  Console console(
      {.fd = out.WriteEnd(), .lost_events = [&] { return lost.load(); }, .report_every = 0ms, .poll_every = 10ms});
  // Nothing is printed: the writer finds the losses when it looks, and reports what is new.
  lost = 5;
  EXPECT_TRUE(out.ReadUntil("msg=\"[Log] 5 log events lost: a subscriber did not keep up\"\n", 10s));
  lost = 7;
  EXPECT_TRUE(out.ReadUntil("msg=\"[Log] 2 log events lost: a subscriber did not keep up\"\n", 10s));
}

}  // namespace
}  // namespace zelk::log
