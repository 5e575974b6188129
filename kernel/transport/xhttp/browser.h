// The header set a current desktop browser sends for a script-issued fetch: user agent,
// client hints, fetch metadata and the usual accept and cache headers. Version numbers
// follow the calendar, each with a random offset drawn once per process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/transport/xhttp/message.h"

namespace zelk::xhttp {

// The keyword that selects no browser and leaves the HTTP client's own user agent.
inline constexpr std::string_view kDefaultClientKeyword = "default";

// days: whole days since 1970-01-01 UTC; r: uniform in [0, 1).
int ChromeVersionAt(int64_t days, double r);
int FirefoxVersionAt(int64_t days, double r);
std::string CurlVersionAt(int64_t days, double r);
// now and the current local year; r as above.
std::string SafariVersionAt(int64_t unixSeconds, int localYear, double r);

int ChromeVersion();
int FirefoxVersion();
std::string CurlVersion();
std::string SafariVersion();

std::vector<std::string> getUngreasedChUa(int version, std::string_view brand);
std::string getGreasedChUa(int version, std::string_view brand);

void applyMasqueradedHeaders(Header& h, std::string_view browser, std::string_view kind);
void TryDefaultHeadersWith(Header& h, std::string_view kind);

}  // namespace zelk::xhttp
