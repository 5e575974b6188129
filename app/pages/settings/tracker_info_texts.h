// What the connections page shows of one connection: the row's title and subtitle and the
// detail sheet's sections. Every host and address passes through the remote-target mask, so a
// copied value is the masked one too. Plain data, no widgets.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/models/common.h"

namespace zelk::app::settings_pages {

// network + "://" + the masked host and address (the non-empty ones, joined by "/") + ":" + port.
std::string TrackerInfoTitle(const TrackerInfo& info);
// The connection's age, " · ", then the upload and download in traffic units.
std::string TrackerInfoSubtitle(const TrackerInfo& info,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The process, with "(" + uid + ")" after it when the uid is not 0.
std::string TrackerInfoProcess(const Metadata& metadata);
// Empty without an address; the masked address without a port; else the masked address:port.
std::string EndpointText(const std::string& address, const std::string& port);

struct DetailRow {
  std::string label;
  std::string value;
};
struct DetailSection {
  std::string title;
  std::vector<DetailRow> rows;  // rows with an empty value are left out
};
// Basic info, address and proxies, in this order; the remote destination only in developer
// mode. The chains are not among the rows: the sheet shows them as chips.
std::vector<DetailSection> TrackerInfoDetails(const TrackerInfo& info, bool developerMode);

}  // namespace zelk::app::settings_pages
