// ZelkCloudCore: started by the UI (directly or through the helper service) with the IPC
// address as its one argument; connects back, serves method calls until the connection ends,
// shuts the kernel down within a bounded time and exits.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/common/delay_test_slots.h"
#include "core/common/tun_options.h"
#include "core/common/update_claims.h"
#include "core/configcrypt/config_crypt.h"
#include "core/corelog/corelog.h"
#include "core/exit/exit.h"
#include "core/hooks/hooks.h"
#include "core/hub/lifecycle_methods.h"
#include "core/hub/method_table.h"
#include "core/message/message.h"
#include "core/ownership/ownership.h"
#include "core/ownership/private_modes.h"
#include "core/server/ipc_server.h"
#include "kernel/common/netio/broken_pipe.h"
#include "kernel/common/netio/fd_limit.h"
#include "kernel/common/runtime/post_blocking.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/utils/text.h"
#include "kernel/hub/executor/executor.h"

namespace asio = boost::asio;
using namespace zelk;
using namespace zelk::core;

int main(int argc, char** argv) {
  InitCoreDebug();
  restrictNewFileModes();             // profiles, provider downloads and the cache file hold secrets
  netio::IgnoreBrokenPipeSignal();    // relays splice into sockets whose peer may have reset
  (void)netio::RaiseOpenFileLimit();  // every relayed connection holds descriptors
  if (argc < 2) {
    WriteStderrLine("[CORE] Arguments error: need ipc address");
    return 1;
  }
  std::string address = argv[1];

  // Process-wide state, prepared before the entry operation and never freed. The config
  // reader's keys are set up on the blocking pool beside the connect to the UI instead of
  // before it (a read waits for them).
  PostBlocking(prepareConfigReader);
  (void)delayTestSlots();
  (void)UpdateClaims::Instance();
  (void)MessageQueues::Instance();
  InitRealIds();
  const MethodTable& table = methodTable();
  installKernelHooks();
  installShutdownHooks();

  Runtime runtime;
  runtime.Start();
  SetCallExecutor(runtime.Executor());
  executor::SetExecutor(runtime.Executor());
  BindTunServices();
  executor::SetProviderLoadedHook([](const std::string& name) {
    if (auto hook = ProviderLoadedHook.Load()) hook(name);
  });
  auto& ipc = IpcServer::Instance();
  auto send = [&ipc](std::string payload) { return ipc.Send(std::move(payload)); };

  // The batcher runs for the life of the process; it must sit on a strand of its own.
  asio::co_spawn(runtime.MakeStrand(), MessageQueues::Instance().runMessageBatcher(send), asio::detached);
  watchTermination(runtime.MakeStrand());

  auto on_payload = [&table, &runtime, send](std::string payload) {
    auto call = DecodeMethodCall(payload);
    if (!call) {
      logError("server unmarshal error: {} (data: {})", call.error().Message(), utils::Quote(payload));
      return;
    }
    MethodResponse resp(call->id, send);
    asio::co_spawn(runtime.MakeStrand(), handleMethodCall(table, std::move(*call), std::move(resp)), asio::detached);
  };

  std::promise<void> ended;
  asio::co_spawn(
      runtime.MakeStrand(),
      [&]() -> netio::Task<void> {
        co_await ipc.StartServer(address, on_payload);
        co_await releaseOnExit();
      },
      [&](std::exception_ptr) { ended.set_value(); });
  ended.get_future().wait();
  WriteStderrLine("[CORE] process exit after ipc loop");
  ExitProcess(0);
}
