// The one core process the helper runs for its owner: as root, with the owner as its real user,
// so that the core can set up TUN devices and transparent proxying. The supervisor holds the
// slot of that process (MANAGED_CORE) and everything that changes it: the start sequence
// (release the previous core, verify the executable against the built-in digest, check the IPC
// address, launch, collect the error stream) and the release that terminates the core.
//
// The caller never chooses the program: it is always the file beside the helper with the
// digest fixed at build time, and the verified file itself (not its path) is what runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/service/hub/error.h"
#include "helper/service/hub/message_log.h"
#include "helper/service/hub/owner.h"
#include "kernel/common/posix/unique_fd.h"

namespace zelk::hub {

inline constexpr std::string_view kCoreExecutableName = "ZelkCloudCore";
inline constexpr std::chrono::milliseconds kExitPollInterval{20};
inline constexpr std::chrono::milliseconds kWaitAfterTerm{3000};
inline constexpr std::chrono::milliseconds kWaitAfterKill{1500};

// The path of the running executable, as the kernel reports it.
HelperResult<std::string> OwnExecutablePath();
// The directory part of a path, or nullopt when it has none.
std::optional<std::string> ParentDirectory(std::string_view path);
// The helper's own directory joined with "ZelkCloudCore".
HelperResult<std::string> core_path();

// Where the core comes from and what it must hash to. Production: core_path(),
// OwnExecutablePath() and the digest built into the helper.
struct CoreImage {
  std::function<HelperResult<std::string>()> core_path;
  std::function<HelperResult<std::string>()> own_executable;
  std::string sha256;  // 64 lowercase hexadecimal characters
};
CoreImage ProductionCoreImage(std::string sha256);

// A started child process: its pid, its exit status once reaped, and a process descriptor
// when the kernel gave one. Dropping it closes the descriptor but never signals the process.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, posix::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&&) = default;
  ChildProcess& operator=(ChildProcess&&) = default;

  pid_t Pid() const { return pid_; }
  std::optional<int> ExitStatus() const { return status_; }
  // Sends sig unless the child has been reaped already; true when the signal was sent.
  bool Signal(int sig);
  // Polls every 20 ms until the child has exited (true, reaped) or the timeout passed
  // (false). The child is always polled at least once.
  HelperResult<bool> wait_for_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_;
  posix::UniqueFd pidfd_;
  std::optional<int> status_;
};

struct ManagedCore {
  std::string session_id;
  ChildProcess child;
};

// A core executable that matched the digest, held open until its start ends.
struct VerifiedCore {
  std::string path;
  std::string directory;
  posix::UniqueFd file;
};

enum class StartFailure { kReleaseFailed, kVerificationFailed, kAddressRefused, kLaunchFailed };

struct StartedCore {
  std::string session_id;
  uint32_t pid = 0;
};

struct StartError {
  StartFailure failure;
  HelperError error;
};

// The step run in the new child between fork and exec: the core gets the owner as its real
// user and group and keeps root as its effective and saved ones. Returns 0 or the errno of the
// first call that failed. Async-signal-safe.
int adopt_core_owner(uint32_t owner_gid, uint32_t owner_uid);

class CoreSupervisor {
 public:
  // The slot, locked: MANAGED_CORE's guard together with the slot it guards.
  class LockedSlot {
   public:
    std::optional<ManagedCore>& Core() { return supervisor_->slot_; }
    // Stops the managed core, if any, and empties the slot; on an error the slot keeps it.
    HelperResult<void> release_managed_core();

   private:
    friend class CoreSupervisor;
    explicit LockedSlot(CoreSupervisor* s);
    CoreSupervisor* supervisor_;
    std::unique_lock<std::mutex> lock_;
  };

  CoreSupervisor(CoreImage image, std::shared_ptr<MessageLog> log, EnvLookup env = ProcessEnv());
  ~CoreSupervisor();
  CoreSupervisor(const CoreSupervisor&) = delete;
  CoreSupervisor& operator=(const CoreSupervisor&) = delete;

  LockedSlot lock_surviving_poison() { return LockedSlot(this); }

  // The start sequence; address and session id are already validated by the protocol. Takes
  // the slot's lock for the whole sequence.
  std::expected<StartedCore, StartError> start(std::string_view address, std::string_view session_id);

  // The parts of the start sequence, each usable alone.
  HelperResult<VerifiedCore> Verify() const;
  HelperResult<void> CheckAddress(std::string_view address) const;
  HelperResult<ChildProcess> Launch(const VerifiedCore& core, std::string_view address);

  const CoreImage& Image() const { return image_; }
  MessageLog& Log() { return *log_; }
  const EnvLookup& Env() const { return env_; }

 private:
  CoreImage image_;
  std::shared_ptr<MessageLog> log_;  // shared with the error-stream readers, which outlive us
  EnvLookup env_;
  std::mutex MANAGED_CORE_;
  std::optional<ManagedCore> slot_;
};

}  // namespace zelk::hub
