#include "kernel/component/ech/keys_source.h"

#include <mutex>
#include <shared_mutex>

#include "kernel/api/path.h"
#include "kernel/common/fswatch/fswatch.h"
#include "kernel/component/ca/certificate.h"

namespace zelk::ech {
namespace {

Result<ECHKeys> LoadFile(const std::string& path) {
  auto data = ca::ReadFile(path);
  if (!data) return Fail(data.error());
  return loadECHKey(*data);
}

// The keys of one file, replaced on each good reload.
struct FileKeys {
  std::shared_mutex mu;
  ECHKeysPtr current;
  std::string path;

  ECHKeysPtr Load() {
    std::shared_lock lock(mu);
    return current;
  }
  void Reload() {
    // Read and parse outside the lock: handshakes are not held up by file I/O.
    auto fresh = LoadFile(path);
    if (!fresh) return;
    auto keys = std::make_shared<const ECHKeys>(std::move(*fresh));
    std::unique_lock lock(mu);
    current = std::move(keys);
  }
};

// What the source's copies own. The watcher's callback reaches only the keys, so the last
// copy closes the watcher, and Close waits for a reload in progress.
struct WatchedKeys {
  std::shared_ptr<FileKeys> keys;
  std::unique_ptr<fswatch::Watcher> watcher;
};

}  // namespace

Result<ECHKeysSource> NewECHKeysSource(std::string_view text) {
  auto inline_keys = loadECHKey(text);
  if (inline_keys) {
    return ECHKeysSource([keys = std::make_shared<const ECHKeys>(std::move(*inline_keys))] { return keys; });
  }
  const Error& format_error = inline_keys.error();
  auto fail = [&](const Error& path_error) {
    return Fail(Errorf("parse ECH keys failed, maybe format error:{}, or path error: {}", format_error, path_error));
  };
  auto& home = api::Path();
  auto state = std::make_shared<FileKeys>();
  state->path = home.Resolve(text);
  if (!home.IsSafePath(state->path)) return fail(home.ErrNotSafePath(state->path));
  auto loaded = LoadFile(state->path);
  if (!loaded) return fail(loaded.error());
  state->current = std::make_shared<const ECHKeys>(std::move(*loaded));

  fswatch::Options watch;
  watch.Paths = {state->path};
  watch.Delay = std::chrono::milliseconds(100);
  watch.Callback = [state](const std::string&) { state->Reload(); };
  auto watched = std::make_shared<WatchedKeys>();
  watched->keys = state;
  watched->watcher = std::make_unique<fswatch::Watcher>(std::move(watch));
  if (!watched->watcher->Start()) watched->watcher.reset();  // the keys then never reload
  return ECHKeysSource([watched] { return watched->keys->Load(); });
}

}  // namespace zelk::ech
