// Whole-file reads and replacing writes.
#include "app/common/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace zelk::ui {
namespace {

namespace fs = std::filesystem;

TEST(WholeFileTest, ReadsBackWhatReplacedItAndAMissingFileKeepsItsErrorNumber) {
  const fs::path dir = fs::temp_directory_path() / ("whole-file-" + std::to_string(::getpid()));
  const std::string path = (dir / "a" / "b.bin").string();
  std::string bytes(200'000, '\0');  // more than one read, with NULs
  // Multiples of 7 run through all 256 byte values before they repeat. At 65,536 bytes a read, the
  // 200,000 bytes need at least four reads.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  // The first call has to create the missing directories, the second has to replace an existing
  // file.
  ASSERT_TRUE(ReplaceFileContent(path, "old"));
  ASSERT_TRUE(ReplaceFileContent(path, bytes));
  EXPECT_EQ(ReadFileContent(path), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a"), fs::directory_iterator()), 1) << "no temporary file left";

  auto missing = ReadFileContent((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().OsError(), ENOENT);
  // On Linux a directory opens read-only without error and only the read refuses it, so this
  // reaches the failure branch after open.
  auto directory = ReadFileContent(dir.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().OsError(), EISDIR);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelk::ui
