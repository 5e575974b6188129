#include "kernel/transport/quic/testing/test_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace zelk::quic::testing {
namespace {

namespace fs = std::filesystem;

class ReadFileBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("read_file_bytes_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Regular files of the sizes around the first block the reader takes, read whole.
TEST_F(ReadFileBytesTest, ReadsRegularFilesWhole) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{64 * 1024 - 1}, size_t{64 * 1024}, size_t{3 * 1024 * 1024 + 7}}) {
    const auto want = TestBytes(size);
    const fs::path path = dir_ / ("file" + std::to_string(size));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(want.data()), static_cast<std::streamsize>(want.size()));
    EXPECT_EQ(ReadFileBytes(path), want) << size << " bytes";
  }
}

// A /proc file reports no size and cannot be sought to its end; its text is still there.
TEST_F(ReadFileBytesTest, ReadsAProcFileThatHasNoSize) {
  const auto bytes = ReadFileBytes("/proc/self/status");
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_TRUE(text.starts_with("Name:")) << text;
  EXPECT_NE(text.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos) << text;
}

// A pipe has no size either: everything its writer sends, more than the first block and more
// than the pipe holds at once, comes to the end the writer makes by closing it.
TEST_F(ReadFileBytesTest, ReadsAPipeToItsWritersEnd) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto want = TestBytes(200 * 1024 + 3);
  std::thread writer([&] {
    // A reader that gives up early makes the write fail, not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t sent = 0;
    while (sent < want.size()) {
      const ssize_t n = ::write(fd, want.data() + sent, want.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  const auto got = ReadFileBytes(fifo);
  writer.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(ReadFileBytesTest, WhatCannotBeReadGivesNoBytes) {
  EXPECT_TRUE(ReadFileBytes(dir_ / "missing").empty());
  EXPECT_TRUE(ReadFileBytes(dir_).empty()) << "a directory";
}

// A peer that never ends is killed at its limit and fails the running case, which names the
// program and shows what it printed, instead of waiting until CTest ends the whole test.
TEST(RunPeer, APeerStillRunningAtItsLimitIsKilledAndFailsTheCase) {
  const std::string log = ::testing::TempDir() + "run_peer_limit_" + std::to_string(::getpid()) + ".log";
  PeerRun run;
  EXPECT_NONFATAL_FAILURE(
      run = RunPeer({"/bin/sh", "-c", "echo peer $$ started; exec sleep 600"}, log, std::chrono::seconds(1)),
      "/bin/sh -c echo peer $$ started; exec sleep 600\nstill ran after 1 s and was killed; its output:\npeer ");
  EXPECT_FALSE(run.exited_ok);
  int pid = 0;
  ASSERT_EQ(std::sscanf(run.log.c_str(), "peer %d started", &pid), 1) << run.log;
  EXPECT_NE(::kill(pid, 0), 0) << "the peer still runs";
  ::unlink(log.c_str());
}

// One that ends within its limit is waited for as before: its status and output, no failure.
TEST(RunPeer, APeerThatEndsInTimeGivesItsStatusAndOutput) {
  const std::string log = ::testing::TempDir() + "run_peer_ends_" + std::to_string(::getpid()) + ".log";
  const auto ok = RunPeer({"/bin/sh", "-c", "sleep 1; echo done"}, log, std::chrono::seconds(30));
  EXPECT_TRUE(ok.exited_ok);
  EXPECT_EQ(ok.log, "done\n");
  const auto failed = RunPeer({"/bin/sh", "-c", "echo failed; exit 3"}, log, std::chrono::seconds(30));
  EXPECT_FALSE(failed.exited_ok);
  EXPECT_EQ(failed.log, "failed\n");
  ::unlink(log.c_str());
}

}  // namespace
}  // namespace zelk::quic::testing
