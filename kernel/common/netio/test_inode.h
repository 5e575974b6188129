// Test support: which file a descriptor refers to (its inode; 0 when it is not open), to
// tell a reused descriptor number from the same file.
#pragma once

#include <sys/stat.h>

namespace zelk::netio {

inline ino_t Inode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace zelk::netio
