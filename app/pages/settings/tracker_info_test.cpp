/*
 * Checks the order, change notices and filtering of the connection list, then the texts shown for
 * one connection. The list tests pass small records from Info to a controller and compare the ids
 * that come out. The detail test looks up single rows with ValueOf, by their English section
 * titles and labels.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/pages/settings/tracker_info_list.h"
#include "app/pages/settings/tracker_info_texts.h"

namespace zelk::app::settings_pages {
namespace {

using namespace std::chrono_literals;

// Sets the three sort keys and the id; a test adds the host, address or process it needs. The
// network is filled in because the title begins with it.
TrackerInfo Info(std::string id, int64_t up, int64_t down, int64_t start) {
  TrackerInfo t;
  t.id = std::move(id);
  t.upload = up;
  t.download = down;
  t.start = start;
  t.metadata.network = "tcp";
  return t;
}

// Comparing the ids in sequence checks the order and the membership at once.
std::vector<std::string> Ids(const std::vector<TrackerInfo>& infos) {
  std::vector<std::string> ids;
  for (const auto& i : infos) ids.push_back(i.id);
  return ids;
}

// The value of the row with the label in the section with the title; "-" when there is none.
std::string ValueOf(const std::vector<DetailSection>& sections, const std::string& title, const std::string& label) {
  for (const auto& s : sections)
    if (s.title == title)
      for (const auto& r : s.rows)
        if (r.label == label) return r.value;
  // A row present with an empty value would give "", so "-" shows that the row itself is missing.
  return "-";
}

TEST(TrackerInfoList, MostTrafficFirstThenTheNewestThenTheId) {
  TrackerInfoListController c;
  // d has the latest start, 900, but a total of only 1, so it must come last: the start counts
  // only between equal totals.
  c.setTrackerInfos(
      {Info("b", 10, 0, 100), Info("a", 5, 5, 100), Info("c", 0, 10, 200), Info("d", 1, 0, 900), Info("e", 100, 0, 1)});
  // e has the most; a, b and c share 10 bytes: c started last, then a before b by id.
  EXPECT_EQ(Ids(c.state().trackerInfos), (std::vector<std::string>{"e", "c", "a", "b", "d"}));
}

TEST(TrackerInfoList, ListenersHearOnlyOfAStateThatDiffers) {
  TrackerInfoListController c;
  int heard = 0;
  c.setListener([&](const TrackerInfosState&) { ++heard; });
  c.setTrackerInfos({Info("a", 1, 0, 1), Info("b", 2, 0, 1)});
  // The same connections read again, in another order: the sorted state is the same.
  c.setTrackerInfos({Info("b", 2, 0, 1), Info("a", 1, 0, 1)});
  // One call for two lists: b with 2 bytes is sorted before a with 1 both times.
  EXPECT_EQ(heard, 1);
  c.search("tcp");
  c.search("tcp");
  c.updateKeywords({"Pick"});
  c.updateKeywords({"Pick"});
  // Of each equal pair only the first call counts: the search makes it 2, the keywords 3.
  EXPECT_EQ(heard, 3);
  // Keywords and query survive a new list.
  c.setTrackerInfos({Info("a", 3, 0, 1)});
  // The new list lacks b and has 3 instead of 1 as a's upload, so it differs by value.
  EXPECT_EQ(heard, 4);
  EXPECT_EQ(c.state().query, "tcp");
  EXPECT_EQ(c.state().keywords, std::vector<std::string>{"Pick"});
}

TEST(TrackerInfoList, KeywordsAreChainsOrTheProcessAndTheSearchTrimsExceptForTheAddress) {
  TrackerInfoListController c;
  TrackerInfo a = Info("a", 2, 0, 1);
  a.chains = {"node-1", "Pick"};
  a.metadata.host = "example.com";
  // The leading blank lets the search for the address below show that the query is compared there
  // as typed.
  a.metadata.destinationIP = " 93.184.216.34";
  TrackerInfo b = Info("b", 1, 0, 1);
  b.metadata.process = "curl";
  b.metadata.network = "udp";
  c.setTrackerInfos({a, b});
  c.updateKeywords({"Pick"});
  EXPECT_EQ(Ids(c.filtered()), std::vector<std::string>{"a"});
  // b was given no chains, so it can pass only by its process.
  c.updateKeywords({"curl"});
  EXPECT_EQ(Ids(c.filtered()), std::vector<std::string>{"b"});
  c.updateKeywords({"nobody"});
  EXPECT_TRUE(c.filtered().empty());
  // The keywords are cleared so that they do not hide a from the searches that follow.
  c.updateKeywords({});
  // Matches "example.com" only if the blanks are cut off and the case is ignored.
  c.search("  EXAMPLE ");
  EXPECT_EQ(Ids(c.filtered()), std::vector<std::string>{"a"});
  c.search(" 93.184");  // the blank is part of the address text
  EXPECT_EQ(Ids(c.filtered()), std::vector<std::string>{"a"});
  // The text runs across the border between "node-1" and "Pick", so neither chain contains it
  // alone.
  c.search(" node-1pick");  // the chains joined without separator
  EXPECT_EQ(Ids(c.filtered()), std::vector<std::string>{"a"});
}

TEST(TrackerInfoTexts, TheTitleMasksTheHostAndAddressAndKeepsThePort) {
  struct Case {
    const char *host, *ip, *port, *title;
  } cases[] = {
      {"a.example.com", "198.51.100.7", "443", "tcp://****.****.com/198.***.***.*7:443"},
      {"", "10.0.0.5", "80", "tcp://10.0.0.5:80"},
      {"", "", "53", "tcp://:53"},
  };
  for (const auto& c : cases) {
    TrackerInfo t = Info("x", 0, 0, 0);
    t.metadata.host = c.host;
    t.metadata.destinationIP = c.ip;
    t.metadata.destinationPort = c.port;
    EXPECT_EQ(TrackerInfoTitle(t), c.title);
  }
}

TEST(TrackerInfoTexts, TheSubtitleGivesTheAgeAndTheTrafficInUnits) {
  // Taken once and passed to the function, so the age does not depend on how fast the test runs.
  const auto now = std::chrono::system_clock::now();
  // Cutting to whole milliseconds can only move the start earlier, so the age is never just short
  // of 2 hours.
  const int64_t start = std::chrono::duration_cast<std::chrono::milliseconds>((now - 2h).time_since_epoch()).count();
  // 1536 / 1024 is 1.5 and 3 * 1024 * 1024 is a whole 3MB, shown without decimals.
  EXPECT_EQ(TrackerInfoSubtitle(Info("x", 1536, 3 * 1024 * 1024, start), now), "2 hours ago · 1.5KB ↑ 3MB ↓");
  // A start of 0 reads as "Unknown", not as an age counted from 1970.
  EXPECT_EQ(TrackerInfoSubtitle(Info("x", 0, 0, 0), now), "Unknown · 0B ↑ 0B ↓");
}

TEST(TrackerInfoTexts, TheProcessShowsTheUidOnlyWhenThereIsOne) {
  Metadata m;
  m.process = "curl";
  EXPECT_EQ(TrackerInfoProcess(m), "curl");
  m.uid = 1000;
  EXPECT_EQ(TrackerInfoProcess(m), "curl(1000)");
  // Without a name the uid stands alone in its brackets.
  m.process.clear();
  EXPECT_EQ(TrackerInfoProcess(m), "(1000)");
}

TEST(TrackerInfoTexts, TheDetailsLeaveOutEmptyRowsAndShowTheRemoteDestinationOnlyToDevelopers) {
  TrackerInfo t = Info("x", 2048, 0, 1766170800123);  // 2025-12-19 19:00:00.123 UTC
  t.rule = "DomainSuffix";
  t.rulePayload = "example.com";
  t.metadata.sourceIP = "127.0.0.1";
  t.metadata.sourcePort = "50000";
  t.metadata.destinationIP = "203.0.113.25";
  // The blanks check that the value is trimmed before it is masked.
  t.metadata.remoteDestination = " 198.51.100.7:443 ";
  t.metadata.destinationGeoIP = {"US", "CA"};
  t.metadata.dnsMode = DnsMode::fakeIp;
  const auto plain = TrackerInfoDetails(t, /*developerMode=*/false);
  ASSERT_EQ(plain.size(), 3u);
  // The 123 milliseconds are cut off, not rounded.
  EXPECT_EQ(ValueOf(plain, "Basic info", "Creation time"), "2025-12-19 19:00:00");
  EXPECT_EQ(ValueOf(plain, "Basic info", "Smart"), "DomainSuffix(example.com)");
  EXPECT_EQ(ValueOf(plain, "Basic info", "Upload"), "2KB");
  EXPECT_EQ(ValueOf(plain, "Basic info", "Process"), "-") << "no process: no row";
  EXPECT_EQ(ValueOf(plain, "Address", "Host"), "-");
  EXPECT_EQ(ValueOf(plain, "Address", "Source"), "127.0.0.1:50000") << "a local address stays";
  EXPECT_EQ(ValueOf(plain, "Address", "Destination"), "203.***.***.*5")
      << "a public one without a port is masked alone";
  EXPECT_EQ(ValueOf(plain, "Address", "Destination GeoIP"), "US CA");
  EXPECT_EQ(ValueOf(plain, "Address", "Remote destination"), "-");
  EXPECT_EQ(ValueOf(plain, "Proxies", "DNS mode"), "fakeIp");
  // The same record again; only the flag differs.
  const auto developer = TrackerInfoDetails(t, /*developerMode=*/true);
  EXPECT_EQ(ValueOf(developer, "Address", "Remote destination"), "198.***.***.*7:443");
}

}  // namespace
}  // namespace zelk::app::settings_pages
