/*
 * Writes configuration texts to a scratch directory and checks that readFile gives them back byte
 * for byte, whatever their size and whether or not the source can tell its size beforehand.
 * Failures are compared with the exact message, so the operation, the path and the system's reason
 * are all fixed here.
 */
#include "core/common/core_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::core {
namespace {

namespace fs = std::filesystem;

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart.
    dir_ = fs::temp_directory_path() / ("zelk_readfile_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A configuration text of about `size` bytes, no space at either end.
  static std::string Document(size_t size) {
    std::string doc = "mixed-port: 7890\nrules:\n";
    // The opening lines are already 24 bytes, so Document(20) adds no DOMAIN rule and comes to 40
    // bytes with the closing one.
    for (size_t i = 0; doc.size() < size; i++) doc += "  - DOMAIN,host" + std::to_string(i) + ".test,DIRECT\n";
    doc += "  - MATCH,DIRECT";
    return doc;
  }
  static std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

  fs::path dir_;
};

TEST_F(ReadFileTest, ReadsEveryByteOfFilesOfAnySize) {
  for (size_t size : {size_t{20}, size_t{4095}, size_t{65536}, size_t{300000}}) {
    const std::string doc = Document(size);
    const fs::path file = dir_ / "config.yaml";
    std::ofstream(file, std::ios::binary) << doc;
    auto got = readFile(file.string());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Text(*got), doc) << size;
  }
}

TEST_F(ReadFileTest, ReadsAStreamWithoutASizeToItsEnd) {
  const fs::path fifo = dir_ / "config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string doc = Document(200000);  // past the first step of a sizeless read
  // Opening a FIFO for writing waits for a reader, so the writer needs its own thread.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << doc; });
  auto got = readFile(fifo.string());
  // Joined before the assertion, since a fatal failure returns and destroying a joinable thread
  // ends the process.
  writer.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Text(*got), doc);
}

TEST_F(ReadFileTest, MissingFilesAndDirectoriesFailWithTheirReasons) {
  auto missing = readFile((dir_ / "absent.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "stat " + (dir_ / "absent.yaml").string() + ": No such file or directory");
  auto directory = readFile(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir_.string() + ": Is a directory");
}

}  // namespace
}  // namespace zelk::core
