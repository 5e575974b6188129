// The helper's service mode with its inputs given on the command line, so that the tests can
// run it as a separate process and end it with real signals:
//   helper_test_service <socket> <owner uid> <owner gid> <core path> <core sha256> [<fd>]
// With <fd>, a socket on which the test makes the service run out of descriptors: "s" lowers
// the soft RLIMIT_NOFILE to the lowest free descriptor number, "r" restores it; each command
// is answered with "k".
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "helper/service/linux/command_line.h"
#include "helper/service/linux/service.h"

namespace {

int LowestFreeFd() {
  int fd = 0;
  while (::fcntl(fd, F_GETFD) != -1) ++fd;
  return fd;
}

void ServeControl(int control) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  char c;
  while (::read(control, &c, 1) == 1) {
    if (c == 's') {
      // Lowered until no descriptor below the limit is free, however a closing connection of
      // the service was timed.
      for (int fd = LowestFreeFd();;) {
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(fd);
        ::setrlimit(RLIMIT_NOFILE, &low);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int now = LowestFreeFd();
        if (now == fd) break;
        fd = now;
      }
    } else if (c == 'r') {
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    if (::write(control, "k", 1) != 1) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelk;
  if (argc != 6 && argc != 7) return 2;
  if (argc == 7) std::thread(ServeControl, std::stoi(argv[6])).detach();
  std::string uid = argv[2], gid = argv[3], core = argv[4];
  helper_linux::ServiceConfig config{
      .socket_path = argv[1],
      .owner = {static_cast<uint32_t>(std::stoul(uid)), static_cast<uint32_t>(std::stoul(gid))},
      .image = {.core_path = [core]() -> hub::HelperResult<std::string> { return core; },
                .own_executable = hub::OwnExecutablePath,
                .sha256 = argv[5]},
      .env = [uid, gid](const char* name) -> std::optional<std::string> {
        if (std::string(name) == hub::kOwnerUidVar) return uid;
        if (std::string(name) == hub::kOwnerGidVar) return gid;
        return std::nullopt;
      },
      .stop_on_signals = true,
  };
  helper_linux::HelperService service(std::move(config));
  auto result = service.Start();
  if (result) result = service.Wait();
  if (result) return 0;
  std::string text = helper_linux::FormatError(result.error());
  std::fputs(text.c_str(), stderr);
  return 1;
}
