// Test support: a disk that hangs. While held, flushing a file of the directory named blocks
// until let go, as a dead network mount, a failing disk or one busy with other writers does.
// A test program that links this has its fsync stand in for libc's (hung_disk.cpp); a flush
// outside the held directory, or while nothing is held, is libc's own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

namespace zelk::app::testing {

class HungDisk {
 public:
  static HungDisk& Get();
  void Hold(const std::string& dir);
  void LetGo();
  // Whether a flush is held within 30 s.
  bool WaitForAFlushHeld();
  // Called by the program's fsync before libc's.
  void Flushing(int fd);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string dir_;
  bool held_ = false;
  unsigned waiting_ = 0;
};

}  // namespace zelk::app::testing
