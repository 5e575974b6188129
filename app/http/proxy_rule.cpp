#include "app/http/proxy_rule.h"

#include <regex>

#include "app/common/print/print.h"

namespace zelk::app {
namespace {

struct UrlParts {
  std::string host;
  std::string path;  // with query and fragment
};

UrlParts Split(const std::string& url) {
  UrlParts p;
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    p.host = authority.substr(1, authority.find(']') - 1);
  } else {
    p.host = authority.substr(0, authority.find(':'));
  }
  if (end != std::string::npos) p.path = url.substr(end);
  return p;
}

}  // namespace

std::string UrlHost(const std::string& url) { return Split(url).host; }

bool shouldBypassProxyForUri(const std::string& url) {
  static const std::regex image(R"(\.(png|jpe?g|gif|webp|bmp|svg|avif)(\?|#|$))", std::regex::icase);
  UrlParts p = Split(url);
  if (p.host == "127.0.0.1") return true;
  // The pattern applies to the path alone, without query and fragment.
  return std::regex_search(p.path.substr(0, p.path.find_first_of("?#")), image);
}

std::string findProxyForReader(const ProxyStateReader& reader, const std::string& url) {
  if (shouldBypassProxyForUri(url)) return "DIRECT";
  ProxyRuleState s = reader ? reader() : ProxyRuleState{};
  ui::commonPrint().log("find " + url + " proxy: " + (s.isStart ? "true" : "false"));
  if (!s.isStart || s.suspend) return "DIRECT";
  std::string credentials = s.credentials.empty() ? "" : s.credentials.front() + "@";
  return "PROXY " + credentials + "localhost:" + std::to_string(s.mixedPort);
}

bool allowBadCertificateForReader(const ProxyStateReader& reader, const std::string& issuer, const std::string& host,
                                  int port) {
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return true;
  if (!reader || !reader().allowInsecureCertificate) return false;
  ui::commonPrint().log("untrusted certificate for " + host + ":" + std::to_string(port) + " issued by " + issuer +
                            ", allowInsecureCertificate=true",
                        ui::PrintLevel::warning);
  return true;
}

}  // namespace zelk::app
