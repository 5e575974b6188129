/*
 * Collects host entries for the campus mode from two sources. Ready "address domain" lines become
 * a host map directly. Otherwise server domains are gathered from a configuration, either as raw
 * text or as parsed JSON, with address literals left out because they need no lookup.
 * BuildHostsFromDomains takes such a list and resolves it in batches over HTTP. For each domain
 * two resolvers race through a shared Race, and the first address found wins.
 */
#include "app/pages/campus/campus_hosts.h"

#include <algorithm>
#include <memory>

#include "app/common/async/async.h"
#include "app/common/json/json_parse.h"
#include "app/common/utils/text.h"

namespace zelk::app::campus {
namespace {

using namespace std::chrono_literals;

std::string TrimText(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Blank text has to leave here, since substr throws when it starts at npos.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string LowerText(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes outside ASCII can have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The map is a list of pairs searched from the front. A repeated key keeps its place and takes the
// later value.
void Put(StringMap& map, const std::string& key, const std::string& value) {
  for (auto& [k, v] : map)
    if (k == key) {
      v = value;
      return;
    }
  map.emplace_back(key, value);
}

void AddOnce(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Splits at every occurrence of the separator, empty pieces kept.
std::vector<std::string> SplitAt(const std::string& text, const std::string& separator) {
  // The separator must not be empty, or start would not advance. Two separators in a row give an
  // empty piece: "a  b" split at a space is "a", "", "b".
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
    pieces.push_back(text.substr(start, at - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

// The server value of one trimmed line of the proxies section, if it has one.
ui::Result<std::optional<std::string>> ServerValueOf(const std::string& t) {
  if (t.find("server:") != std::string::npos) {
    // The value runs to the end of the line or the next "server:", and CleanServerValue cuts it
    // later. From "- {name: x, server: b.example, port: 1}" this returns "b.example, port: 1}",
    // which is then cut at the comma.
    auto pieces = SplitAt(t, "server:");
    if (pieces.size() < 2) return std::optional<std::string>();
    return std::optional<std::string>(TrimText(pieces[1]));
  }
  // A quoted key is not caught above, because its closing quote stands between "server" and the
  // colon.
  if (t.find("\"server\":") != std::string::npos || t.find("'server':") != std::string::npos) {
    const auto colon = t.find(':');
    if (colon != std::string::npos && colon + 1 < t.size()) {
      const std::string v = TrimText(t.substr(colon + 1));
      if (v == "\"" || v == "'") return ui::Fail(ui::Error::Format("a lone quote where a server value belongs"));
    }
    return JsonStyleServerValue(t);
  }
  if (t.find("server =") != std::string::npos) {
    auto pieces = SplitAt(t, "server =");
    if (pieces.size() >= 2) return std::optional<std::string>(TrimText(pieces[1]));
  }
  return std::optional<std::string>();
}

}  // namespace

StringMap CampusHostsFromLines(const std::vector<std::string>& lines) {
  StringMap hosts;
  for (const std::string& line : lines) {
    // A line of a single space would otherwise split into two empty pieces and be stored under an
    // empty domain.
    if (TrimText(line).empty()) continue;
    auto pieces = SplitAt(line, " ");
    if (pieces.size() != 2) continue;
    Put(hosts, pieces[1], pieces[0]);
  }
  return hosts;
}

StringMap CampusHostsFromConfig(const RemoteConfig& config) {
  std::vector<std::string> lines;
  auto it = config.document.find("campusHosts");
  if (it != config.document.end() && it->is_array())
    for (const auto& line : *it)
      if (line.is_string()) lines.push_back(line.get<std::string>());
  return CampusHostsFromLines(lines);
}

bool IsIpv4Text(const std::string& text) {
  // Four dot-separated groups of one to three digits.
  std::size_t groups = 0, digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.' && digits > 0 && groups < 3) {
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  // groups counts the dots passed, so four groups mean 3 here plus digits after the last dot:
  // "1.2.3." fails on the digits, "1.2.3" on the dots. The shape alone is tested, not the range of
  // each number.
  return groups == 3 && digits > 0;
}

bool IsAddressLiteral(const std::string& text) {
  // A colon in text of three or more characters is taken as IPv6: "::1" counts, "::" does not.
  return IsIpv4Text(text) || (text.find(':') != std::string::npos && text.size() > 2);
}

std::string CleanServerValue(const std::string& value) {
  std::string t = TrimText(value);
  // A quoted value ends at its matching quote and the rest of the line is dropped. Without a
  // closing quote the text stays whole.
  if (!t.empty() && (t[0] == '"' || t[0] == '\'')) {
    const auto end = t.find(t[0], 1);
    if (end != std::string::npos) t = t.substr(1, end - 1);
    return TrimText(t);
  }
  // An unquoted value ends at the earliest space, comma or hash: "a.example # main" is cut at 9,
  // before the hash at 10. A mark at position 0 is ignored, so the cut cannot empty the value.
  size_t cut = std::string::npos;
  for (char c : {' ', ',', '#'}) {
    const auto at = t.find(c);
    if (at != std::string::npos && at > 0) cut = std::min(cut, at);
  }
  if (cut != std::string::npos) t = t.substr(0, cut);
  return TrimText(t);
}

std::optional<std::string> JsonStyleServerValue(const std::string& line) {
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon + 1 >= line.size()) return std::nullopt;
  std::string v = TrimText(line.substr(colon + 1));
  // Quotes come off here when they are the outermost characters. In "server": "a.example", the
  // trailing comma hides the closing quote, so both quotes stay and CleanServerValue removes them
  // later.
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    v = v.substr(1, v.size() - 2);
  std::erase_if(v, [](char c) { return c == ',' || c == '}'; });
  v = TrimText(v);
  if (v.empty()) return std::nullopt;
  return v;
}

ui::Result<std::vector<std::string>> ServerDomainsFromText(const std::string& text) {
  std::vector<std::string> domains;
  bool inSection = false;
  for (const std::string& line : SplitAt(text, "\n")) {
    const std::string t = TrimText(line);
    if (t.starts_with("proxies:") || LowerText(t).starts_with("proxy:")) {
      inSection = true;
      continue;
    }
    // The section ends at the first unindented key. Indentation is tested on the untrimmed line;
    // list items, comments and keys starting with "proxy", such as "proxy-groups:", do not end it.
    if (inSection && !t.empty() && !line.starts_with(" ") && !line.starts_with("\t") && !t.starts_with("#") &&
        !t.starts_with("-") && t.find(':') != std::string::npos && !LowerText(t).starts_with("proxy"))
      return domains;
    if (!inSection) continue;
    auto value = ServerValueOf(t);
    // One malformed server line fails the whole read, and the domains found so far are dropped.
    if (!value) return ui::Fail(value.error());
    if (!*value || (*value)->empty()) continue;
    const std::string cleaned = CleanServerValue(**value);
    if (!cleaned.empty() && !IsAddressLiteral(cleaned)) AddOnce(domains, cleaned);
  }
  return domains;
}

// The counterpart for parsed input, with the same cleaning, filter and first-seen order. A wrong
// shape is no error: a bad document gives an empty list and a bad entry is skipped.
std::vector<std::string> ServerDomainsFromParsed(const ui::Json& config) {
  std::vector<std::string> domains;
  if (!config.is_object()) return domains;
  auto proxies = config.find("proxies");
  if (proxies == config.end() || !proxies->is_array()) return domains;
  for (const auto& proxy : *proxies) {
    if (!proxy.is_object()) continue;
    auto server = proxy.find("server");
    if (server == proxy.end() || !server->is_string() || server->get<std::string>().empty()) continue;
    const std::string cleaned = CleanServerValue(server->get<std::string>());
    if (!cleaned.empty() && !IsAddressLiteral(cleaned)) AddOnce(domains, cleaned);
  }
  return domains;
}

namespace {

// One lookup's race of the two resolvers.
struct Race {
  ui::Completer<std::optional<std::string>> result;
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
  int finished = 0;
  bool done = false;

  void Finish(std::optional<std::string> address) {
    ++finished;
    if (address && !done) {
      // Set before the cancel, so that an Ask woken by it finds the race decided and leaves.
      done = true;
      token->cancel();  // the other resolver's answer is no longer needed
      result.Complete(std::move(address));
      return;
    }
    // One resolver without an address does not settle the race; the lookup fails when both have
    // ended without one. If the first brings none and the second an address, the branch above
    // completes it.
    if (finished == 2 && !done) {
      done = true;
      result.Complete(std::nullopt);
    }
  }
};

std::optional<std::string> FirstARecord(const HttpResponse& response, const Race& race) {
  if (response.statusCode != 200) return std::nullopt;
  ui::Json body = ui::ParseJsonOrDiscarded(response.body);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto answer = body.find("Answer");
  if (answer == body.end() || !answer->is_array()) return std::nullopt;
  for (const auto& record : *answer) {
    if (race.done) return std::nullopt;
    if (!record.is_object()) continue;
    auto type = record.find("type");
    auto data = record.find("data");
    // Type 1 is an A record, accepted as a number or as text. Other records, such as a CNAME ahead
    // of the address, are passed over.
    const bool isA =
        type != record.end() && ((type->is_number_integer() && *type == 1) || (type->is_string() && *type == "1"));
    if (isA && data != record.end() && !data->is_null())
      return data->is_string() ? data->get<std::string>() : data->dump();
  }
  return std::nullopt;
}

// The url and the race are held by value because the coroutine outlives the call that starts it;
// the client is a reference and must last until the request ends.
ui::Task<void> Ask(HttpClient& client, std::string url, std::shared_ptr<Race> race) {
  HttpRequest request;
  request.url = std::move(url);
  request.SetHeader("Accept", "application/dns-json");
  request.connectTimeout = 5s;
  request.receiveTimeout = 5s;
  request.maxRedirects = 3;
  request.maxBodyBytes = 64 * 1024;
  request.cancelToken = race->token;
  auto response = co_await client.send(std::move(request));
  if (race->done) co_return;
  if (!response) {
    const auto* failure = response.error().As<HttpException>();
    if (failure && failure->kind() == HttpException::Kind::cancel) co_return;
    race->Finish(std::nullopt);
    co_return;
  }
  race->Finish(FirstARecord(*response, *race));
}

}  // namespace

ui::Task<std::optional<std::string>> QueryDomainIp(HttpClient& client, DohResolvers resolvers, std::string domain,
                                                   std::optional<std::string> subnet) {
  if (TrimText(domain).empty()) co_return std::nullopt;
  // The query starts with "?", so a resolver address must not carry one of its own. Encoding turns
  // a subnet's slash into %2F.
  std::string query = "?name=" + ui::PercentEncode(domain) + "&type=A";
  if (subnet && !subnet->empty()) query += "&edns_client_subnet=" + ui::PercentEncode(*subnet);
  auto race = std::make_shared<Race>();
  auto answer = race->result.future();
  ui::TaskScope scope;
  scope.Spawn(Ask(client, resolvers.first + query, race));
  scope.Spawn(Ask(client, resolvers.second + query, race));
  std::optional<std::string> address = co_await answer;
  co_return address;
}

ui::Task<StringMap> BuildHostsFromDomains(HttpClient& client, DohResolvers resolvers, std::vector<std::string> domains,
                                          std::optional<std::string> subnet) {
  StringMap hosts;
  // At most five domains are looked up at once, and a batch begins when the one before has ended:
  // 12 domains go as 5, 5 and 2.
  for (size_t offset = 0; offset < domains.size(); offset += 5) {
    const size_t end = std::min(domains.size(), offset + 5);
    std::vector<ui::Future<std::optional<std::string>>> lookups;
    ui::TaskScope scope;
    for (size_t i = offset; i < end; ++i)
      lookups.push_back(scope.Start(QueryDomainIp(client, resolvers, domains[i], subnet)));
    // Awaited in a second loop so that the whole batch is already under way. Going by index keeps
    // the hosts in the order of the domains, whichever answer comes first; a domain without an
    // address is left out.
    for (size_t i = offset; i < end; ++i) {
      std::optional<std::string> address = co_await lookups[i - offset];
      if (address && !address->empty()) Put(hosts, domains[i], *address);
    }
  }
  co_return hosts;
}

}  // namespace zelk::app::campus
