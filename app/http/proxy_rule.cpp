#include "app/http/proxy_rule.h"

#include <string_view>

#include "app/common/print/print.h"
#include "app/common/utils/text.h"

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

// A path (without query and fragment) that names an image file by its extension, in any case.
bool IsImagePath(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = ui::Lower(std::string(path.substr(dot + 1)));
  for (std::string_view image : {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "avif"}) {
    if (ext == image) return true;
  }
  return false;
}

}  // namespace

std::string UrlHost(const std::string& url) { return Split(url).host; }

bool shouldBypassProxyForUri(const std::string& url) {
  UrlParts p = Split(url);
  if (p.host == "127.0.0.1") return true;
  return IsImagePath(std::string_view(p.path).substr(0, p.path.find_first_of("?#")));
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
