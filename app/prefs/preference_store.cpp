#include "app/prefs/preference_store.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/common/file/file.h"
#include "app/common/json/json_parse.h"

namespace zelk::app {

// Serialises the file writes of one store; a write older than one already on disk is done.
// Once the store is gone, a write still queued touches nothing: the store wrote its last state
// itself.
struct PreferenceStore::Writer {
  std::mutex mu;
  uint64_t written = 0;
  bool closed = false;
};

PreferenceStore::PreferenceStore(std::string path, ui::Json file)
    : path_(std::move(path)), file_(std::move(file)), writer_(std::make_shared<Writer>()) {}

PreferenceStore::~PreferenceStore() {
  // A write running finishes first; the last state, if not on disk yet, is written here, so
  // nothing writes the file (or leaves a temporary beside it) once the owner believes it done.
  std::lock_guard lock(writer_->mu);
  (void)WriteIfNewerLocked(*writer_, path_, file_.dump(), generation_);
  writer_->closed = true;
}

bool PreferenceStore::WriteNow(std::chrono::milliseconds bound) {
  // On a thread of its own: a write that hangs in the disk (its own or the one still running,
  // whose lock it waits for) keeps that thread, not the caller, and ends with the process.
  auto written = std::make_shared<std::promise<bool>>();
  std::future<bool> done = written->get_future();
  try {
    std::thread([writer = writer_, path = path_, text = file_.dump(), generation = generation_, written] {
      std::lock_guard lock(writer->mu);
      written->set_value(WriteIfNewerLocked(*writer, path, text, generation));
    }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to spare: the end goes on without the write
  }
  if (done.wait_for(bound) != std::future_status::ready) return false;
  return done.get();
}

bool PreferenceStore::WriteIfNewerLocked(Writer& writer, const std::string& path, const std::string& text,
                                         uint64_t generation) {
  if (generation <= writer.written) return true;  // a newer state is already on disk
  if (writer.closed) return false;
  if (!ui::ReplaceFileContent(path, text)) return false;
  writer.written = generation;
  return true;
}

ui::Result<std::unique_ptr<PreferenceStore>> PreferenceStore::Open(std::string path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
      return std::unique_ptr<PreferenceStore>(new PreferenceStore(std::move(path), ui::Json::object()));
    }
    return ui::Fail(ui::Error::FromErrno("open " + path, errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return ui::Fail(ui::Error::FromErrno("read " + path, errno));
  ui::Json doc = ui::ParseJsonOrDiscarded(ss.str());
  if (doc.is_discarded()) return ui::Fail(ui::Error::Format(path + " is not valid JSON"));
  // Another JSON value holds no preferences: an empty store, the file replaced at the first write.
  if (!doc.is_object()) doc = ui::Json::object();
  return std::unique_ptr<PreferenceStore>(new PreferenceStore(std::move(path), std::move(doc)));
}

const ui::Json* PreferenceStore::Get(std::string_view key) const {
  auto it = file_.find(std::string(kPrefix) + std::string(key));
  return it == file_.end() ? nullptr : &*it;
}

std::vector<std::string> PreferenceStore::Keys() const {
  std::vector<std::string> keys;
  for (auto it = file_.begin(); it != file_.end(); ++it) {
    if (it.key().starts_with(kPrefix)) keys.push_back(it.key().substr(kPrefix.size()));
  }
  return keys;
}

ui::Future<bool> PreferenceStore::Set(std::string_view key, ui::Json value) {
  file_[std::string(kPrefix) + std::string(key)] = std::move(value);
  return Flush();
}

ui::Future<bool> PreferenceStore::Remove(std::string_view key) {
  file_.erase(std::string(kPrefix) + std::string(key));
  return Flush();
}

ui::Future<bool> PreferenceStore::Clear() {
  for (const auto& key : Keys()) file_.erase(std::string(kPrefix) + key);
  return Flush();
}

ui::Future<bool> PreferenceStore::Flush() {
  uint64_t generation = ++generation_;
  return ui::OnWorker([writer = writer_, path = path_, text = file_.dump(), generation] {
    std::lock_guard lock(writer->mu);
    return WriteIfNewerLocked(*writer, path, text, generation);
  });
}

}  // namespace zelk::app
