// Where campus network mode gets the address of each proxy server: the campus lines of the
// service's remote configuration, or the server domains of the current profile looked up
// through two public DNS-over-HTTPS resolvers on behalf of the carrier's network (its subnet
// sent as the EDNS client subnet), the first A record of either resolver winning.
// Main loop only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/async/task.h"
#include "app/common/json/json_reader.h"
#include "app/http/http_client.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app::campus {

using ui::StringMap;

// "<address> <domain>" lines (split at every single space, exactly two pieces) as domain →
// address, a later line replacing an earlier one.
StringMap CampusHostsFromLines(const std::vector<std::string>& lines);
// The "campusHosts" lines of the remote configuration.
StringMap CampusHostsFromConfig(const RemoteConfig& config);

// Four dotted groups of one to three digits.
bool IsIpv4Text(const std::string& text);
// An IPv4 address, or an IPv6 one (a ":" in a text longer than 2).
bool IsAddressLiteral(const std::string& text);
// A server value without its quotes, or cut before a blank, a comma or a comment.
std::string CleanServerValue(const std::string& value);
// The value after the first ":" of a JSON-style line, unquoted, without "," and "}".
std::optional<std::string> JsonStyleServerValue(const std::string& line);
// The server domains of a profile's text, scanned line by line inside its proxies section, in
// order without repeats; a value that is one lone quote fails the scan.
ui::Result<std::vector<std::string>> ServerDomainsFromText(const std::string& text);
// The server domains of the proxies of a configuration the core parsed.
std::vector<std::string> ServerDomainsFromParsed(const ui::Json& config);

struct DohResolvers {
  // Both answer the JSON form of DNS; the first at "/dns-query", the second at "/resolve".
  std::string first = "https://cloudflare-dns.com/dns-query";
  std::string second = "https://dns.google/resolve";
};

// The address of the domain's first A record of whichever resolver answers with one first
// (the other request is cancelled); none when neither has one.
ui::Task<std::optional<std::string>> QueryDomainIp(HttpClient& client, DohResolvers resolvers, std::string domain,
                                                   std::optional<std::string> subnet);
// domain → address of the domains, looked up five at a time in their order; a failed lookup
// leaves its domain out.
ui::Task<StringMap> BuildHostsFromDomains(HttpClient& client, DohResolvers resolvers, std::vector<std::string> domains,
                                          std::optional<std::string> subnet);

}  // namespace zelk::app::campus
