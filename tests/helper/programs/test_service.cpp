// The helper's service mode with its inputs given on the command line, so that the tests can
// run it as a separate process and end it with real signals:
//   helper_test_service <socket> <owner uid> <owner gid> <core path> <core sha256>
#include <cstdio>
#include <string>

#include "helper/service/linux/command_line.h"
#include "helper/service/linux/service.h"

int main(int argc, char** argv) {
  using namespace zelk;
  if (argc != 6) return 2;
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
