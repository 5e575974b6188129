#include "core/common/core_state.h"
#include "core/common/tun_options.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kernel/api/check_url.h"
#include "kernel/api/path.h"
#include "kernel/common/atomic/typed.h"
#include "kernel/common/log/log.h"
#include "kernel/component/updater/updater.h"
#include "kernel/hub/executor/executor.h"
#include "kernel/hub/executor/steps.h"
#include "kernel/hub/hub.h"
#include "kernel/listener/listener.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::core {
namespace {

atomic::TypedValue<std::string> g_default_delay_test_url;

std::string homePath(const std::string& name) { return (std::filesystem::path(api::Path().HomeDir()) / name).string(); }

}  // namespace

AsyncMutex& coreStateLock() {
  static AsyncMutex mu;
  return mu;
}

std::mutex& selectionLock() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<config::Config>& appliedConfig() {
  static std::shared_ptr<config::Config> cfg;
  return cfg;
}

std::string defaultDelayTestURL() { return g_default_delay_test_url.Load(); }
void setDefaultDelayTestURL(std::string url) { g_default_delay_test_url.Store(std::move(url)); }

void reclaimMemory() { ::malloc_trim(0); }

Result<Bytes> readFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(Error(fmt::format("stat {}: {}", path, std::strerror(ENOENT)), ErrorKind::kNotFound));
  }
  // A directory is answered as a failed read.
  if (S_ISDIR(st.st_mode)) return Fail(Errorf("read {}: {}", path, std::strerror(EISDIR)));
  // An oversize file is refused before it is read into memory; the parse refuses it anyway.
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > config::kMaxDocumentSize) {
    return Fail(Errorf("configuration file {} is larger than {} bytes", path, config::kMaxDocumentSize));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  // Read in place into a buffer of the file's size (a stream iterator took it a byte at a
  // time and left the regrown buffers' copies of the text unerased); a file that has no size
  // or grows is read on in steps.
  Bytes raw(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : size_t{64} << 10);
  size_t got = 0;
  int readError = 0;
  for (;;) {
    if (got == raw.size()) {
      Bytes larger(raw.size() * 2);
      std::memcpy(larger.data(), raw.data(), got);
      secureZeroConfigBytes(raw);
      raw = std::move(larger);
    }
    const ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readError = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    // A pipe or a file that grew past the limit is read no further; the parse refuses it.
    if (got > config::kMaxDocumentSize) break;
  }
  ::close(fd);
  if (readError != 0) {
    secureZeroConfigBytes(raw);
    return Fail(Errorf("read {}: {}", path, std::strerror(readError)));
  }
  raw.resize(got);
  Bytes plain = decryptConfig(raw);
  secureZeroConfigBytes(raw);
  return plain;
}

Result<config::Config> loadConfig(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return Fail(bytes.error());
  if (bytes->empty()) return Fail(Errorf("configuration file {} decrypt failed or empty", path));
  auto raw = config::UnmarshalRawConfig(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  secureZeroConfigBytes(*bytes);
  if (!raw) return Fail(std::move(raw.error()));
  // The cache file opens while the proxies and rules are built.
  executor::OpenCacheFileAhead(*raw);
  return config::ParseRawConfig(std::move(*raw));
}

void updateListeners(const config::Config* cfg) {
  if (cfg == nullptr || !listenersEnabled.load()) return;
  const config::General general = cfg->General ? *cfg->General : config::General{};
  const auto& t = tunnel::Default();
  // The typed inbounds first: unchanged ones keep running, dropped ones close last.
  listener::PatchInboundListeners(cfg->Listeners, t, true);
  listener::SetAllowLan(general.AllowLan);
  listener::inbound::SetSkipAuthPrefixes(executor::ToPrefixes(general.SkipAuthPrefixes));
  listener::inbound::SetAllowedIPs(executor::ToPrefixes(general.LanAllowedIPs));
  listener::inbound::SetDisAllowedIPs(executor::ToPrefixes(general.LanDisAllowedIPs));
  listener::SetBindAddress(general.BindAddress);

  listener::ReCreateHTTP(static_cast<int>(general.Port), t);
  listener::ReCreateSocks(static_cast<int>(general.SocksPort), t);
  listener::ReCreateRedir(static_cast<int>(general.RedirPort), t);
  listener::ReCreateTProxy(static_cast<int>(general.TProxyPort), t);
  listener::ReCreateMixed(static_cast<int>(general.MixedPort), t);
  listener::ReCreateTuic(general.TuicServer, t);
  // Shadowsocks and VMess single listeners are not part of this kernel; their settings are
  // ignored. The TUN slot keeps the settings handed to it, as GetGeneral reports them.
  ApplyTun(general.Tun, t);
}

bool mixedPortListening(const config::Config* cfg) {
  if (cfg == nullptr || !cfg->General || cfg->General->MixedPort == 0) return true;
  return listener::GetPorts().MixedPort == cfg->General->MixedPort;
}

void reconcileGeoUpdater() {
  if (updater::GeoAutoUpdate()) {
    updater::RegisterGeoUpdaterWithCancel();
  } else {
    updater::StopGeoUpdater();
  }
}

netio::Task<std::optional<Error>> applyConfig(SetupParams params) {
  reclaimMemory();
  auto guard = co_await ScopedLock(coreStateLock());
  if (!params.test_url.empty()) {
    api::DefaultCheckURL.Store(params.test_url);
    setDefaultDelayTestURL(params.test_url);
  }
  auto cfg = loadConfig(homePath("config.yaml"));
  if (!cfg) co_return cfg.error();
  auto applied = std::make_shared<config::Config>(std::move(*cfg));
  appliedConfig() = applied;
  // Control servers first, then the kernel apply; the new groups hold the saved choices
  // before the tunnel can route a connection through them.
  // A control server that could not start is the answer; the rest of the apply stands.
  auto controller = co_await hub::ApplyConfig(applied, std::move(params.selected_map));
  updateListeners(applied.get());
  reconcileGeoUpdater();
  co_return controller;
}

}  // namespace zelk::core
