/*
 * Turns one connection's record into the strings of its row and its detail sheet.
 * TrackerInfoDetails passes each value through Add, which drops empty ones, so the helpers report
 * that there is nothing to show by returning an empty string. Nothing is kept between calls.
 */
#include "app/pages/settings/tracker_info_texts.h"

#include <ctime>

#include <fmt/format.h>

#include "app/common/utils/sensitive.h"
#include "app/common/utils/text.h"
#include "app/helpers/helpers.h"
#include "app/l10n/l10n.h"

namespace zelk::app::settings_pages {
namespace {

// The start as the core stamped it, in UTC: year-month-day hours:minutes:seconds.
std::string CreationTime(int64_t startMs) {
  // Rounds down for times before 1970 too, where plain division would round towards zero: -1 gives
  // (-1 - 999) / 1000 = -1, the last second of 1969.
  const std::time_t seconds = static_cast<std::time_t>(startMs >= 0 ? startMs / 1000 : (startMs - 999) / 1000);
  std::tm utc{};
  // gmtime_r fails when the year does not fit its field; the empty text then leaves the row out.
  if (!gmtime_r(&seconds, &utc)) return "";
  // tm counts years from 1900 and months from 0.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The separator is added only once there is text before it, so empty items at the front leave no
// trace: "", "US", "CA" joined by a blank give "US CA".
std::string Joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

void Add(DetailSection& section, std::string label, std::string value) {
  if (!value.empty()) section.rows.push_back({std::move(label), std::move(value)});
}

}  // namespace

std::string TrackerInfoTitle(const TrackerInfo& info) {
  const Metadata& m = info.metadata;
  std::vector<std::string> targets;
  // Each part is masked by itself before joining, so the mask never gets the host and address as
  // one text.
  for (const std::string* part : {&m.host, &m.destinationIP})
    if (!part->empty()) targets.push_back(ui::maskRemoteTarget(*part));
  return m.network + "://" + Joined(targets, "/") + ":" + m.destinationPort;
}

std::string TrackerInfoSubtitle(const TrackerInfo& info, std::chrono::system_clock::time_point now) {
  const std::string age = ui::getLastUpdateTimeDesc(ui::dateTimeFromUnixEpoch(info.start), now);
  return age + " · " + TrafficOf(static_cast<double>(info.upload)).show() + " ↑ " +
         TrafficOf(static_cast<double>(info.download)).show() + " ↓";
}

std::string TrackerInfoProcess(const Metadata& metadata) {
  return metadata.uid != 0 ? metadata.process + "(" + std::to_string(metadata.uid) + ")" : metadata.process;
}

std::string EndpointText(const std::string& address, const std::string& port) {
  // A port alone makes no endpoint, so the row disappears.
  if (address.empty()) return "";
  if (port.empty()) return ui::maskRemoteTarget(address);
  return ui::maskRemoteTarget(address + ":" + port);
}

// Three sections come back whatever the record holds; the address section may have no rows.
std::vector<DetailSection> TrackerInfoDetails(const TrackerInfo& info, bool developerMode) {
  const auto& l = AppLocalizations::of();
  const Metadata& m = info.metadata;
  DetailSection basic{l.basicInfo(), {}};
  Add(basic, l.creationTime(), CreationTime(info.start));
  Add(basic, l.networkType(), m.network);
  Add(basic, l.process(), TrackerInfoProcess(m));
  // Without a payload the brackets go too; with one, DomainSuffix and example.com give
  // "DomainSuffix(example.com)".
  Add(basic, l.rule(), info.rulePayload.empty() ? info.rule : info.rule + "(" + info.rulePayload + ")");
  Add(basic, l.upload(), TrafficOf(static_cast<double>(info.upload)).show());
  Add(basic, l.download(), TrafficOf(static_cast<double>(info.download)).show());
  DetailSection address{l.address(), {}};
  // An empty host bypasses the mask, so leaving the row out does not depend on what the mask makes
  // of empty text.
  Add(address, l.host(), m.host.empty() ? "" : ui::maskRemoteTarget(m.host));
  Add(address, l.source(), EndpointText(m.sourceIP, m.sourcePort));
  Add(address, l.destination(), EndpointText(m.destinationIP, m.destinationPort));
  Add(address, l.destinationGeoIP(), Joined(m.destinationGeoIP, " "));
  Add(address, l.destinationIPASN(), m.destinationIPASN);
  if (developerMode) {
    // Trimmed before the test for empty, so a value of blanks alone gives no row.
    const std::string remote = ui::Trim(m.remoteDestination);
    Add(address, l.remoteDestination(), remote.empty() ? "" : ui::maskRemoteTarget(remote));
  }
  DetailSection proxies{l.proxies(), {}};
  Add(proxies, l.specialProxy(), m.specialProxy);
  Add(proxies, l.specialRules(), m.specialRules);
  Add(proxies, l.dnsMode(), m.dnsMode ? std::string(Name(*m.dnsMode)) : "");
  return {std::move(basic), std::move(address), std::move(proxies)};
}

}  // namespace zelk::app::settings_pages
