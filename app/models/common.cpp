/*
 * Reads and writes the JSON form of the core's records, filters logs and connections for display,
 * and keeps script texts in files. The readers built on JsonReader share one pattern: the reader
 * remembers a failure while the fields are filled, and its ok() is checked before the record is
 * returned, so a half-read record does not get out. The list() filters scan their whole list on
 * each call and return copies of what matches.
 */
#include "app/models/common.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/common/file/file.h"
#include "app/common/utils/shown_value.h"
#include "app/common/utils/snowflake.h"

namespace zelk::app {
namespace {

// The unsigned char parameter matters: tolower on a negative char is undefined. In the C locale
// only ASCII letters change, so other letters are still compared by case.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

Json OptJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
template <class T>
Json OptValue(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json NumberJson(double v) {
  // Whole values are written as integers, 1536.0 as 1536. The limit lies just under 2^53, up to
  // which a double holds integers exactly; NaN fails the first test and infinity the second, so
  // neither reaches the cast.
  if (std::trunc(v) == v && std::fabs(v) < 9e15) return Json(static_cast<int64_t>(v));
  return Json(v);
}

// An absent key gives none without failing. An unknown name also gives none but marks the reader
// as failed, so callers must check ok() before they use a default.
template <class E>
std::optional<E> ReadEnum(ui::JsonReader& r, std::string_view key, std::string_view what) {
  auto s = r.OptString(key);
  if (!s) return std::nullopt;
  auto e = FromStoredName<E>(*s);
  if (!e) r.Fail(std::string(what) + "." + std::string(key) + ": unknown value " + ui::ShownValue(*s));
  return e;
}

}  // namespace

std::string Fixed(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.1f", v);
  std::string s = buf;
  // The dot ensures that the zeros cut are decimals and stops the loop: "100.0" loses one zero and
  // then the dot, and stays "100".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

TrafficShow TrafficOf(double bytes) {
  static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  // 1536 becomes 1.5 KB. The unit < 4 test keeps the index inside kUnits, so 1024 TB is shown as
  // such. Rounding comes after the division, so 1048575 shows as 1024 KB.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return {Fixed(bytes), kUnits[unit]};
}

// ---- Traffic ----

ui::Result<Traffic> Traffic::fromJson(const Json& j) {
  ui::JsonReader r(j, "Traffic");
  Traffic t{r.Number("up", 0), r.Number("down", 0)};
  if (!r.ok()) return ui::Fail(r.error());
  return t;
}

Json Traffic::toJson() const { return Json{{"up", NumberJson(up)}, {"down", NumberJson(down)}}; }

std::string Traffic::desc() const { return TrafficOf(up).show() + " ↑ " + TrafficOf(down).show() + " ↓"; }

// ---- Proxy, Group ----

ui::Result<Proxy> Proxy::fromJson(const Json& j) {
  ui::JsonReader r(j, "Proxy");
  Proxy p{r.RequiredString("name"), r.RequiredString("type"), r.OptString("now")};
  if (!r.ok()) return ui::Fail(r.error());
  return p;
}

Json Proxy::toJson() const { return Json{{"name", name}, {"type", type}, {"now", OptJson(now)}}; }

ui::Result<Group> Group::fromJson(const Json& j) {
  ui::JsonReader r(j, "Group");
  Group g;
  std::string type = r.RequiredString("type");
  // With no type read, parsing is skipped so that the reader's own error is the one returned at
  // the end.
  if (r.ok()) {
    auto parsed = ParseGroupType(type);
    if (!parsed) return ui::Fail(parsed.error());
    g.type = *parsed;
  }
  if (const Json* all = r.Raw("all")) {
    if (!all->is_array()) {
      r.Fail("Group.all: expected a list");
    } else {
      for (const auto& e : *all) {
        auto p = Proxy::fromJson(e);
        if (!p) return ui::Fail(p.error());
        g.all.push_back(std::move(*p));
      }
    }
  }
  g.now = r.OptString("now");
  g.hidden = r.OptBool("hidden");
  g.testUrl = r.OptString("testUrl");
  g.icon = r.String("icon");
  g.name = r.RequiredString("name");
  if (!r.ok()) return ui::Fail(r.error());
  return g;
}

Json Group::toJson() const {
  Json members = Json::array();
  for (const auto& p : all) members.push_back(p.toJson());
  return Json{
      {"type", std::string(StoredName(type))}, {"all", members}, {"now", OptJson(now)}, {"hidden", OptValue(hidden)},
      {"testUrl", OptJson(testUrl)},           {"icon", icon},   {"name", name}};
}

std::string Group::getCurrentSelectedName(const std::string& selected) const {
  // For computed types now wins, and selected fills in when it is absent or empty; for the others
  // selected wins and now fills in. With now "A" and selected "B" that gives "A" and "B".
  if (IsComputedSelected(type)) return now && !now->empty() ? *now : selected;
  if (!selected.empty()) return selected;
  return now.value_or("");
}

// Returns the first match as a pointer into the given vector, valid while that vector is
// unchanged; null when none matches.
const Group* getGroup(const std::vector<Group>& groups, const std::string& name) {
  for (const auto& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

// Sorts positive delays first, from low to high, then 0, then negative ones: 50, 120, 0, -1. On
// equal delays a group comes first. The result is 0 only for equal records, in step with
// operator==.
int DelayState::compareTo(const DelayState& other) const {
  auto rank = [](int64_t d) { return d > 0 ? 0 : d == 0 ? 1 : 2; };
  int ra = rank(delay), rb = rank(other.delay);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (delay != other.delay) return delay < other.delay ? -1 : 1;
  if (group != other.group) return group ? -1 : 1;
  return 0;
}

// ---- Log ----

std::string NowShowFull() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

ui::Result<Log> Log::fromJson(const Json& j) {
  ui::JsonReader r(j, "Log");
  Log l;
  // info stands in for an absent level; an unknown one has failed the reader and ends at the ok()
  // check.
  l.logLevel = ReadEnum<LogLevel>(r, "LogLevel", "Log").value_or(LogLevel::info);
  l.payload = r.String("Payload");
  l.dateTime = NowShowFull();
  if (!r.ok()) return ui::Fail(r.error());
  return l;
}

Log Log::app(std::string payload) { return Log{LogLevel::info, std::move(payload), NowShowFull()}; }

Json Log::toJson() const {
  return Json{{"LogLevel", std::string(Name(logLevel))}, {"Payload", payload}, {"dateTime", dateTime}};
}

bool logMatches(const Log& log, const std::vector<std::string>& keywords, const std::string& lowerQuery) {
  const std::string_view level = Name(log.logLevel);
  // A log has one level, so two different keywords let nothing through, while an empty keyword
  // list passes this test.
  if (!std::all_of(keywords.begin(), keywords.end(), [&](const std::string& k) { return k == level; })) return false;
  return lowerQuery.empty() || level.find(lowerQuery) != std::string_view::npos ||
         Lower(log.payload).find(lowerQuery) != std::string::npos;
}

std::vector<Log> LogsState::list() const {
  // Lowered once here for the whole list. Blanks around the query are kept and must be found too,
  // unlike in most fields of TrackerInfosState::list.
  const std::string q = Lower(query);
  std::vector<Log> out;
  for (const auto& l : logs)
    if (logMatches(l, keywords, q)) out.push_back(l);
  return out;
}

// ---- Metadata, TrackerInfo ----

ui::Result<Metadata> Metadata::fromJson(const Json& j) {
  ui::JsonReader r(j, "Metadata");
  Metadata m;
  m.uid = r.Int("uid", 0);
  m.network = r.String("network");
  m.sourceIP = r.String("sourceIP");
  m.sourcePort = r.String("sourcePort");
  m.destinationIP = r.String("destinationIP");
  m.destinationPort = r.String("destinationPort");
  m.host = r.String("host");
  m.dnsMode = ReadEnum<DnsMode>(r, "dnsMode", "Metadata");
  m.process = r.String("process");
  m.processPath = r.String("processPath");
  m.remoteDestination = r.String("remoteDestination");
  m.sourceGeoIP = r.Strings("sourceGeoIP");
  m.destinationGeoIP = r.Strings("destinationGeoIP");
  m.destinationIPASN = r.String("destinationIPASN");
  m.sourceIPASN = r.String("sourceIPASN");
  m.specialRules = r.String("specialRules");
  m.specialProxy = r.String("specialProxy");
  if (!r.ok()) return ui::Fail(r.error());
  return m;
}

Json Metadata::toJson() const {
  return Json{{"uid", uid},
              {"network", network},
              {"sourceIP", sourceIP},
              {"sourcePort", sourcePort},
              {"destinationIP", destinationIP},
              {"destinationPort", destinationPort},
              {"host", host},
              {"dnsMode", dnsMode ? Json(std::string(StoredName(*dnsMode))) : Json(nullptr)},
              {"process", process},
              {"processPath", processPath},
              {"remoteDestination", remoteDestination},
              {"sourceGeoIP", sourceGeoIP},
              {"destinationGeoIP", destinationGeoIP},
              {"destinationIPASN", destinationIPASN},
              {"sourceIPASN", sourceIPASN},
              {"specialRules", specialRules},
              {"specialProxy", specialProxy}};
}

ui::Result<TrackerInfo> TrackerInfo::fromJson(const Json& j) {
  ui::JsonReader r(j, "TrackerInfo");
  TrackerInfo t;
  t.id = r.RequiredString("id");
  t.upload = r.Int("upload", 0);
  t.download = r.Int("download", 0);
  std::string start = r.RequiredString("start");
  if (r.ok()) {
    auto ms = ui::ParseIso8601(start);
    if (!ms) return ui::Fail(ui::Error::Format("TrackerInfo.start: not a date and time: " + ui::ShownValue(start)));
    t.start = *ms;
  }
  // An absent object gives null and skips the block; the required flag leaves the failure to the
  // ok() check below.
  if (const Json* m = r.Object("metadata", /*required=*/true)) {
    auto md = Metadata::fromJson(*m);
    if (!md) return ui::Fail(md.error());
    t.metadata = std::move(*md);
  }
  t.chains = r.RequiredStrings("chains");
  t.rule = r.RequiredString("rule");
  t.rulePayload = r.RequiredString("rulePayload");
  // Kept optional so that an unreported speed stays apart from a speed of 0; toJson writes it as
  // null.
  t.downloadSpeed = r.OptInt("downloadSpeed");
  t.uploadSpeed = r.OptInt("uploadSpeed");
  if (!r.ok()) return ui::Fail(r.error());
  return t;
}

Json TrackerInfo::toJson() const {
  return Json{{"id", id},
              {"upload", upload},
              {"download", download},
              {"start", ui::FormatIso8601(start)},
              {"metadata", metadata.toJson()},
              {"chains", chains},
              {"rule", rule},
              {"rulePayload", rulePayload},
              {"downloadSpeed", OptValue(downloadSpeed)},
              {"uploadSpeed", OptValue(uploadSpeed)}};
}

std::vector<TrackerInfo> TrackerInfosState::list() const {
  std::string lowered = Lower(query);
  // The destination address is searched with the untrimmed query, the other fields with the
  // trimmed one, so "10 " can match a host but not an address. A query of blanks trims to empty,
  // which is found in any text, so the keywords alone decide.
  std::string trimmed = Trim(lowered);
  std::vector<TrackerInfo> out;
  for (const auto& t : trackerInfos) {
    // Each keyword must equal a chain name or the process name in full, with case; different
    // keywords may be met by different tags.
    std::set<std::string> tags(t.chains.begin(), t.chains.end());
    tags.insert(t.metadata.process);
    bool keys = std::all_of(keywords.begin(), keywords.end(), [&](const std::string& k) { return tags.count(k) > 0; });
    if (!keys) continue;
    std::string chains;
    // Joined without a separator, so a query can match across two names: "ab" and "cd" are found
    // by "bc".
    for (const auto& c : t.chains) chains += c;
    auto has = [](const std::string& hay, const std::string& needle) {
      return Lower(hay).find(needle) != std::string::npos;
    };
    if (has(t.metadata.network, trimmed) || has(t.metadata.host, trimmed) || has(t.metadata.destinationIP, lowered) ||
        has(t.metadata.process, trimmed) || has(chains, trimmed)) {
      out.push_back(t);
    }
  }
  return out;
}

// ---- IpInfo ----

namespace {
// The four factories below differ only in the key names. contains comes before [] because [] on a
// const object requires the key to exist; a null or numeric value fails as well.
ui::Result<IpInfo> ReadIpInfo(const Json& j, const char* ip_key, const char* cc_key) {
  if (!j.is_object() || !j.contains(ip_key) || !j.contains(cc_key) || !j[ip_key].is_string() ||
      !j[cc_key].is_string()) {
    return ui::Fail(ui::Error::Format("invalid json"));
  }
  return IpInfo{j[ip_key].get<std::string>(), j[cc_key].get<std::string>()};
}
}  // namespace

ui::Result<IpInfo> IpInfo::fromIpCountryJson(const Json& j) { return ReadIpInfo(j, "ip", "country"); }
ui::Result<IpInfo> IpInfo::fromIpCountryCodeJson(const Json& j) { return ReadIpInfo(j, "ip", "country_code"); }
ui::Result<IpInfo> IpInfo::fromQueryCountryCodeJson(const Json& j) { return ReadIpInfo(j, "query", "countryCode"); }
ui::Result<IpInfo> IpInfo::fromIpCcJson(const Json& j) { return ReadIpInfo(j, "ip", "cc"); }

// ---- Script ----

namespace {
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Script Script::create(std::string label) { return Script{ui::FreshId(), std::move(label), NowMillis()}; }

Json Script::toJson() const {
  return Json{{"id", id}, {"label", label}, {"lastUpdateTime", ui::FormatIso8601(lastUpdateTime)}};
}

// Built from the id alone, so a changed label keeps the same file: id 42 gives scripts/42.js.
std::string Script::path(const std::string& homeDir) const {
  return (std::filesystem::path(homeDir) / "scripts" / (std::to_string(id) + ".js")).string();
}

ui::Result<std::optional<std::string>> Script::content(const std::string& homeDir) const {
  std::string file = path(homeDir);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Absence is a normal outcome and gives none, but only if exists itself ran without error;
    // otherwise the failed opening is reported.
    if (!std::filesystem::exists(file, ec) && !ec) return std::optional<std::string>();
    return ui::Fail(ui::Error::FromErrno("open " + file, errno));
  }
  std::stringstream ss;
  // An empty file sets the fail bit of ss, not of in, and gives an empty text, distinct from none.
  ss << in.rdbuf();
  if (in.bad()) return ui::Fail(ui::Error::FromErrno("read " + file, errno));
  return std::optional<std::string>(ss.str());
}

ui::Result<Script> Script::save(const std::string& homeDir, std::string_view text) const {
  if (auto written = ui::ReplaceFileContent(path(homeDir), text); !written) return ui::Fail(written.error());
  // This script stays unchanged: the caller must keep the returned copy to have the new time,
  // which is taken after the write has succeeded.
  Script s = *this;
  s.lastUpdateTime = NowMillis();
  return s;
}

// The pointer refers into the given vector and is null when no script has the id.
const Script* getScript(const std::vector<Script>& scripts, int64_t id) {
  for (const auto& s : scripts) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

}  // namespace zelk::app
