// The helper's service mode with its inputs given on the command line, so that the tests can
// run it as a separate process and end it with real signals:
//   helper_test_service <socket> <owner uid> <owner gid> <core path> <core sha256> [<fd>]
// With <fd>, a socket on which the test makes every accept fail as in a process that has run
// out of descriptors: "s" starts that, "r" ends it; each command is answered with "k". (Real
// exhaustion would also take the descriptors that the sanitizers' own checks need.)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "helper/service/linux/command_line.h"
#include "helper/service/linux/service.h"

namespace {

std::atomic<bool> starved{false};

int Accept(int listen_fd) {
  if (starved) {
    errno = EMFILE;
    return -1;
  }
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void ServeControl(int control) {
  char c;
  while (::read(control, &c, 1) == 1) {
    if (c == 's') starved = true;
    if (c == 'r') starved = false;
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
  if (argc == 7) config.limits.accept = Accept;
  helper_linux::HelperService service(std::move(config));
  auto result = service.Start();
  if (result) result = service.Wait();
  if (result) return 0;
  std::string text = helper_linux::FormatError(result.error());
  std::fputs(text.c_str(), stderr);
  return 1;
}
