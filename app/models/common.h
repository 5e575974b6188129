// The UI's records of what the core reports: traffic, proxies and groups, delays, log lines,
// connections and their lists, and public address information.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json/json_reader.h"
#include "app/enum/enum.h"

namespace zelk::app {

using ui::Json;

struct TrafficShow {
  std::string value;
  std::string unit;
  bool operator==(const TrafficShow&) const = default;
  // value followed by unit.
  std::string show() const { return value + unit; }
};

// One decimal, trailing zeros and "." removed.
std::string Fixed(double v);
// Divides by 1024 while at least 1024, at most four times.
TrafficShow TrafficOf(double bytes);

struct Traffic {
  double up = 0;
  double down = 0;
  bool operator==(const Traffic&) const = default;
  static ui::Result<Traffic> fromJson(const Json& j);
  Json toJson() const;
  // "1.5KB ↑ 0B ↓"
  std::string desc() const;
};

struct Proxy {
  std::string name;
  std::string type;
  std::optional<std::string> now;
  bool operator==(const Proxy&) const = default;
  static ui::Result<Proxy> fromJson(const Json& j);
  Json toJson() const;
};

struct Group {
  GroupType type = GroupType::Selector;
  std::vector<Proxy> all;
  std::optional<std::string> now;
  std::optional<bool> hidden;
  std::optional<std::string> testUrl;
  std::string icon;
  std::string name;
  bool operator==(const Group&) const = default;
  static ui::Result<Group> fromJson(const Json& j);
  Json toJson() const;
  std::string getCurrentSelectedName(const std::string& selected) const;
};
const Group* getGroup(const std::vector<Group>& groups, const std::string& name);

struct DelayState {
  int64_t delay = 0;
  bool group = false;
  bool operator==(const DelayState&) const = default;
  int compareTo(const DelayState& other) const;
};

struct Log {
  LogLevel logLevel = LogLevel::info;
  std::string payload;
  std::string dateTime;
  bool operator==(const Log&) const = default;
  // The stored "dateTime" is never read: the record is stamped with the time of decoding.
  static ui::Result<Log> fromJson(const Json& j);
  static Log app(std::string payload);
  Json toJson() const;
};

// The local time as "YYYY-MM-DD HH:MM:SS".
std::string NowShowFull();

// Whether a line passes the logs filter: every keyword is its level, and `lowerQuery` (in
// lower case; empty passes all) is in its payload, in any case, or in its level.
bool logMatches(const Log& log, const std::vector<std::string>& keywords, const std::string& lowerQuery);

struct LogsState {
  std::vector<Log> logs;
  std::vector<std::string> keywords;
  std::string query;
  bool autoScrollToEnd = true;
  bool operator==(const LogsState&) const = default;
  std::vector<Log> list() const;
};

struct Metadata {
  int64_t uid = 0;
  std::string network;
  std::string sourceIP;
  std::string sourcePort;
  std::string destinationIP;
  std::string destinationPort;
  std::string host;
  std::optional<DnsMode> dnsMode;
  std::string process;
  std::string processPath;
  std::string remoteDestination;
  std::vector<std::string> sourceGeoIP;
  std::vector<std::string> destinationGeoIP;
  std::string destinationIPASN;
  std::string sourceIPASN;
  std::string specialRules;
  std::string specialProxy;
  bool operator==(const Metadata&) const = default;
  static ui::Result<Metadata> fromJson(const Json& j);
  Json toJson() const;
};

struct TrackerInfo {
  std::string id;
  int64_t upload = 0;
  int64_t download = 0;
  int64_t start = 0;  // milliseconds since the epoch
  Metadata metadata;
  std::vector<std::string> chains;
  std::string rule;
  std::string rulePayload;
  std::optional<int64_t> downloadSpeed;
  std::optional<int64_t> uploadSpeed;
  bool operator==(const TrackerInfo&) const = default;
  static ui::Result<TrackerInfo> fromJson(const Json& j);
  Json toJson() const;
};

struct TrackerInfosState {
  std::vector<TrackerInfo> trackerInfos;
  std::vector<std::string> keywords;
  std::string query;
  bool autoScrollToEnd = true;
  bool operator==(const TrackerInfosState&) const = default;
  std::vector<TrackerInfo> list() const;
};

// A user override script; its text lives in "<home>/scripts/<id>.js", not in the record.
struct Script {
  int64_t id = 0;
  std::string label;
  int64_t lastUpdateTime = 0;  // milliseconds since the epoch
  bool operator==(const Script&) const = default;
  // A new id, the label, the current time.
  static Script create(std::string label);
  Json toJson() const;
  // The script's file under the application home directory.
  std::string path(const std::string& homeDir) const;
  // The file's whole text; none when the file does not exist.
  ui::Result<std::optional<std::string>> content(const std::string& homeDir) const;
  // Writes the text (creating the file and missing directories) and gives the script with
  // lastUpdateTime now.
  ui::Result<Script> save(const std::string& homeDir, std::string_view text) const;
};
// The first script with the id.
const Script* getScript(const std::vector<Script>& scripts, int64_t id);

struct IpInfo {
  std::string ip;
  std::string countryCode;
  bool operator==(const IpInfo&) const = default;
  static ui::Result<IpInfo> fromIpCountryJson(const Json& j);
  static ui::Result<IpInfo> fromIpCountryCodeJson(const Json& j);
  static ui::Result<IpInfo> fromQueryCountryCodeJson(const Json& j);
  static ui::Result<IpInfo> fromIpCcJson(const Json& j);
};

}  // namespace zelk::app
