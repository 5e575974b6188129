// A stand-in for the core process in the helper's tests. Like the real core it takes the IPC
// socket path as its only argument and connects to it; it then reports who it runs as and
// obeys one command byte from the test:
//   'w' wait for a signal (SIGTERM ends it)    'i' ignore SIGTERM and wait
//   'x' exit now                               'l' write three lines to stderr, then exit
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The helper starts it as the real core: real user the owner, effective user root, without
// CAP_SYS_PTRACE, so the kernel marks it non-dumpable and the leak checker of a sanitizer
// build cannot stop its threads at exit; its complaint would end up in the error stream.
// (Asked at exit, so it holds whatever ASAN_OPTIONS the test run exports.)
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  std::fputs("fake core starting\n", stderr);
  if (argc != 2) return 2;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    for (;;) ::pause();
  }

  // Every descriptor it inherited, besides this socket and the directory being listed.
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int n = std::atoi(e->d_name);
      if (n == fd || n == ::dirfd(d)) continue;
      if (!fds.empty()) fds += ',';
      fds += e->d_name;
    }
    ::closedir(d);
  }
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  ::getresuid(&ru, &eu, &su);
  ::getresgid(&rg, &eg, &sg);
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  char hello[8192];
  int len = std::snprintf(hello, sizeof hello, "uid=%u,%u,%u gid=%u,%u,%u cwd=%s fds=%s\n", ru, eu, su, rg, eg, sg, cwd,
                          fds.c_str());
  if (::write(fd, hello, static_cast<size_t>(len)) != len) return 3;

  char command = 0;
  if (::read(fd, &command, 1) != 1) return 0;
  switch (command) {
    case 'i':
      ::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    case 'x':
      return 0;
    case 'l':
      std::fputs("a\r\nb\nc", stderr);
      return 0;
    default:
      for (;;) ::pause();
  }
}
