/*
 * Takes the place of libc's fsync in a test program. A flush first passes through the single
 * HungDisk, which blocks it on a condition variable while its file lies under the held directory,
 * then goes on to libc.
 */
#include "app/prefs/testing/hung_disk.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace zelk::app::testing {

HungDisk& HungDisk::Get() {
  static HungDisk disk;
  return disk;
}

void HungDisk::Hold(const std::string& dir) {
  std::lock_guard lock(mu_);
  dir_ = std::filesystem::weakly_canonical(dir).string();  // as /proc names the files
  held_ = true;
}

void HungDisk::LetGo() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

bool HungDisk::WaitForAFlushHeld() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_ > 0; });
}

void HungDisk::Flushing(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return;
  std::unique_lock lock(mu_);
  // The added slash keeps a hold on "/a/b" from catching files in "/a/bc".
  if (!held_ || !std::string(target, static_cast<size_t>(n)).starts_with(dir_ + "/")) return;
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !held_; });
  --waiting_;
}

}  // namespace zelk::app::testing

// In this file, with HungDisk::Get, so that a program that uses the disk links this too.
extern "C" int fsync(int fd) {
  // RTLD_NEXT skips this definition; a plain lookup could find it again and recurse.
  static auto* real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  zelk::app::testing::HungDisk::Get().Flushing(fd);
  return real(fd);
}
