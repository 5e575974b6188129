/*
 * Keeps the core's log lines and connection records in bounded lists and publishes each new
 * version through setValue. Payloads are masked on entry, so the export, which encodes the stored
 * lines, writes masked text too. It encodes on a worker, writes a temporary file and only then
 * opens the save dialog with that path.
 */
#include "app/providers/core_lists.h"

#include "app/common/async/worker.h"
#include "app/common/file/safe_file.h"
#include "app/common/utils/sensitive.h"
#include "app/paths/app_path.h"
#include "app/paths/picker.h"
#include "app/realprofile/log_export.h"

namespace zelk::app {

namespace {

// Allocated once and never deleted, so the links stay usable during static destruction at exit.
LogsLinks& InstalledLogsLinks() {
  static auto* links = new LogsLinks();
  return *links;
}

}  // namespace

void Logs::SetLinks(LogsLinks links) { InstalledLogsLinks() = std::move(links); }

const ui::store::NotifierProvider<Logs> logsProvider{"logsProvider"};
const ui::store::NotifierProvider<Requests> requestsProvider{"requestsProvider"};

void Logs::addLog(const Log& log) {
  if (!mounted()) return;
  Log masked{log.logLevel, ui::filterSensitiveDomains(log.payload), log.dateTime};
  auto shared = value();  // shares the items: append adds to them and gives the next version
  setValue(shared.append(std::move(masked)));
}

ui::Task<ui::Result<bool>> Logs::exportLogs() {
  // This shared_ptr copy keeps the picker alive across the suspensions below, even if SetLinks
  // replaces it meanwhile.
  std::shared_ptr<Picker> picker = InstalledLogsLinks().picker;
  if (!picker) co_return ui::Fail(ui::Error::State("no file chooser to save the logs with"));
  const AppPath& paths = InstalledLogsLinks().paths ? InstalledLogsLinks().paths() : appPath();
  // The snapshot is immutable: the worker reads it while new lines arrive.
  std::string text = co_await ui::OnWorker([lines = value().list()] { return _encodeLogsTask(*lines); });
  const std::string temp = paths.tempFilePath();
  auto written = co_await ui::OnWorker([temp, text = std::move(text)] { return ui::safeWriteAsString(temp, text); });
  if (!written) co_return ui::Fail(written.error());
  auto saved = co_await picker->saveFileWithPath(AppPath::logFileName(), temp);
  if (!saved) co_return ui::Fail(saved.error());
  co_return saved->has_value();
}

void Requests::addRequests(std::vector<TrackerInfo> requests) {
  if (!mounted() || requests.empty()) return;
  auto shared = value();
  // The last record is held back so that the others go in through add and one append yields the
  // version to publish: three records make two adds, one append and one change. The empty check
  // above makes back() valid.
  TrackerInfo last = std::move(requests.back());
  requests.pop_back();
  for (auto& r : requests) shared.add(std::move(r));
  setValue(shared.append(std::move(last)));
}

}  // namespace zelk::app
